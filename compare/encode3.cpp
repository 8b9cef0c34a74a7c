/*
 * Writes type-3 blocks through EncodeBlocks, with SearchBlock3 choosing the matches. Positions are
 * written only as distances from the relative base, so a match too far from it has no code and
 * fails the pass.
 */
#include "encode3.h"

#include "bigendian.h"
#include "blockfields.h"
#include "encodeloop.h"
#include "fields.h"
#include "searchblock3.h"

namespace lumdelta {

namespace {

struct Type3Coding {
  static constexpr int32_t MaxDataRun = lum::MaxBlockLength;

  static const MatchInfo* Find(Pass& pass) { return SearchBlock3(pass); }

  static void WriteMatch(Pass& pass, BlockData& record, FILE* out, int32_t length, int32_t position) {
    record.size += WriteLengthField(out, lum::MatchFlag, lum::ShortLengthMax, length);
    const int32_t code = WritePositionCode3(out, int64_t(position) - pass.relativstart);
    // A code of 0 adds nothing to the size, but the length field before it has been written and
    // counted.
    if (code == 0) pass.Fail(PassInternalError, 1);
    record.size += code;
  }

  static void WriteDataLength(BlockData& record, FILE* out, int32_t n) {
    record.size += WriteLengthField(out, 0x00, lum::ShortLengthMax, n);
  }
};

}  // namespace

int32_t WritePositionCode3(FILE* out, int64_t d) {
  switch (lum::PositionFormOf(3, d, 0)) {
    case lum::PositionForm::Near:
      putc(int(d), out);
      return 1;
    case lum::PositionForm::Relative:
      // The marker byte 0xFF is why the near form ends at 254: d = 255 comes here and takes three
      // bytes, the marker and 255 + 16384 = 16639.
      putc(lum::RelativeCode3, out);
      lum::write2(out, uint32_t(d + lum::RelativeBias));
      return 3;
    default:
      return 0;
  }
}

void SearchPatches3(Pass& pass, BlockData& record, FILE* out) { EncodeBlocks<Type3Coding>(pass, record, out); }

}  // namespace lumdelta
