/*
 * Writes type-4 blocks through EncodeBlocks, with SearchBlock1 choosing the matches. Length and
 * position are written by one function because they share the head byte.
 */
#include "encode4.h"

#include "bigendian.h"
#include "blockfields.h"
#include "encodeloop.h"
#include "format.h"
#include "searchblock1.h"

namespace lumdelta {

namespace {

struct Type4Coding {
  // The longest length that the u24 form of the length field holds.
  static constexpr int32_t MaxDataRun = 0xffffff;

  static const MatchInfo* Find(Pass& pass) { return SearchBlock1(pass, 4); }

  static void WriteMatch(Pass& pass, BlockData& record, FILE* out, int32_t length, int32_t position) {
    record.size += WriteMatch4(out, length, int64_t(position) - pass.relativstart, position);
  }

  static void WriteDataLength(BlockData& record, FILE* out, int32_t n) {
    record.size += WriteLengthField(out, 0x00, 63, n);
  }
};

}  // namespace

int32_t WriteMatch4(FILE* out, int32_t length, int64_t d, int32_t position) {
  // The order of the tests matters, as the first range that holds d or the position gives the
  // shortest code. For d = 300, k is 0x12C: the head byte carries 0xc0, the next byte is 0x2C and
  // nothing follows. For d = -1, k is 509 and 16383 follows. All three escapes are above 255, so
  // they set the ninth bit too.
  const uint32_t k = (d >= 0 && d <= 508)                      ? uint32_t(d)
                     : (d >= -lum::RelativeBias && d <= 49150) ? 509
                     : position <= 0xffffff                    ? 510
                                                               : 511;
  // The ninth bit of k is decided before the head byte goes out.
  int32_t bytes = WriteLengthField(out, k >= 256 ? 0xc0 : 0x80, 63, length);
  putc(int(k & 0xff), out);
  bytes += 1;
  if (k == 509) {
    lum::write2(out, uint32_t(d + lum::RelativeBias));
    bytes += 2;
  } else if (k == 510) {
    lum::write3(out, uint32_t(position));
    bytes += 3;
  } else if (k == 511) {
    lum::write4(out, uint32_t(position));
    bytes += 4;
  }
  return bytes;
}

void SearchPatches4(Pass& pass, BlockData& record, FILE* out) { EncodeBlocks<Type4Coding>(pass, record, out); }

}  // namespace lumdelta
