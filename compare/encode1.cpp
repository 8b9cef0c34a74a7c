#include "encode1.h"

#include "bigendian.h"
#include "blockfields.h"
#include "encodeloop.h"
#include "format.h"
#include "searchblock1.h"

namespace lumdelta {

namespace {

struct Type1Coding {
  static constexpr int32_t MaxDataRun = 0xffffff;

  static const MatchInfo* Find(Pass& pass) { return SearchBlock1(pass, 1); }

  static void WriteMatch(Pass& pass, BlockData& record, FILE* out, int32_t length, int32_t position) {
    record.size += WriteLengthField(out, 0x80, 127, length);
    record.size += WritePositionCode1(out, int64_t(position) - pass.relativstart, position);
  }

  static void WriteDataLength(BlockData& record, FILE* out, int32_t n) {
    record.identical = 0;
    record.size += WriteLengthField(out, 0x00, 127, n);
  }
};

}  // namespace

int32_t WritePositionCode1(FILE* out, int64_t d, int32_t position) {
  if (d >= 0 && d <= 252) {
    putc(int(d), out);
    return 1;
  }
  if (d >= -lum::RelativeBias && d <= 49150) {
    putc(0xfd, out);
    lum::write2(out, uint32_t(d + lum::RelativeBias));
    return 3;
  }
  if (position <= 0xffffff) {
    putc(0xfe, out);
    lum::write3(out, uint32_t(position));
    return 4;
  }
  putc(0xff, out);
  lum::write4(out, uint32_t(position));
  return 5;
}

void SearchPatches1(Pass& pass, BlockData& record, FILE* out) {
  record.identical = 1;
  EncodeBlocks<Type1Coding>(pass, record, out);
}

}  // namespace lumdelta
