/*
 * Writes type-1 blocks by handing EncodeBlocks a coding built on SearchBlock1. The loop drives it:
 * a match gives a length field and then the shortest position form that fits, and a data run gives
 * its length, with the loop adding the literal bytes.
 */
#include "encode1.h"

#include "bigendian.h"
#include "blockfields.h"
#include "encodeloop.h"
#include "fields.h"
#include "searchblock1.h"

namespace lumdelta {

namespace {

struct Type1Coding {
  static constexpr int32_t MaxDataRun = lum::MaxBlockLength;

  static const MatchInfo* Find(Pass& pass) { return SearchBlock1(pass, 1); }

  static void WriteMatch(Pass& pass, BlockData& record, FILE* out, int32_t length, int32_t position) {
    record.size += WriteLengthField(out, lum::MatchFlag, lum::ShortLengthMax, length);
    record.size += WritePositionCode1(out, int64_t(position) - pass.relativstart, position);
  }

  static void WriteDataLength(BlockData& record, FILE* out, int32_t n) {
    record.identical = 0;
    record.size += WriteLengthField(out, 0x00, lum::ShortLengthMax, n);
  }
};

}  // namespace

int32_t WritePositionCode1(FILE* out, int64_t d, int32_t position) {
  switch (lum::PositionFormOf(1, d, position)) {
    case lum::PositionForm::Near:
      putc(int(d), out);
      return 1;
    case lum::PositionForm::Relative:
      putc(lum::RelativeCode1, out);
      // The bias keeps the stored value from going negative: d = -16384 is stored as 0, and P =
      // 70000 with a base of 60000 gives d = 10000, stored as 26384.
      lum::write2(out, uint32_t(d + lum::RelativeBias));
      return 3;
    case lum::PositionForm::Absolute24:
      putc(lum::Absolute24Code1, out);
      lum::write3(out, uint32_t(position));
      return 4;
    default:
      putc(lum::Absolute32Code1, out);
      lum::write4(out, uint32_t(position));
      return 5;
  }
}

void SearchPatches1(Pass& pass, BlockData& record, FILE* out) {
  // Must come before the loop, whose data blocks clear the flag and never set it again.
  record.identical = 1;
  EncodeBlocks<Type1Coding>(pass, record, out);
}

}  // namespace lumdelta
