#include "encodeq.h"

#include "blockfields.h"
#include "encodeloop.h"
#include "searchblockq.h"

namespace lumdelta {

namespace {

struct QuickCoding {
  static constexpr int32_t MaxDataRun = 0xffffff;

  static const MatchInfo* Find() { return SearchBlockQ(); }

  static void WriteMatch(BlockData& record, FILE* out, int32_t length, int32_t position) {
    record.size += WriteLengthField(out, 0x80, 127, length);
    record.size += WriteNearOffsetQ(out, int64_t(position) - relativstart);
  }

  static void WriteDataLength(BlockData& record, FILE* out, int32_t n) {
    record.size += WriteLengthField(out, 0x00, 127, n);
  }
};

}  // namespace

int32_t WriteNearOffsetQ(FILE* out, int64_t d) {
  if (d < 0 || d > 254) InternalError(2);
  putc(int(d), out);
  return 1;
}

void SearchPatchesQ(BlockData& record, FILE* out) { EncodeBlocks<QuickCoding>(record, out); }

}  // namespace lumdelta
