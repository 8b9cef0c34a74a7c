/*
 * Supplies the quick-mode policy for the shared EncodeBlocks loop: how a match is found and how
 * the match and data-run fields are written, each writer adding its byte count to record.size.
 */
#include "encodeq.h"

#include "blockfields.h"
#include "encodeloop.h"
#include "fields.h"
#include "searchblockq.h"

namespace lumdelta {

namespace {

struct QuickCoding {
  static constexpr int32_t MaxDataRun = lum::MaxBlockLength;

  static const MatchInfo* Find(Pass& pass) { return SearchBlockQ(pass); }

  static void WriteMatch(Pass& pass, BlockData& record, FILE* out, int32_t length, int32_t position) {
    record.size += WriteLengthField(out, lum::MatchFlag, lum::ShortLengthMax, length);
    const int32_t code = WriteNearOffsetQ(out, int64_t(position) - pass.relativstart);
    // Zero can only mean a refused distance, since a written code counts 1; the length field is
    // already out and counted by then.
    if (code == 0) pass.Fail(PassInternalError, 2);
    record.size += code;
  }

  static void WriteDataLength(BlockData& record, FILE* out, int32_t n) {
    record.size += WriteLengthField(out, 0x00, lum::ShortLengthMax, n);
  }
};

}  // namespace

int32_t WriteNearOffsetQ(FILE* out, int64_t d) {
  if (lum::PositionFormOf(3, d, 0) != lum::PositionForm::Near) return 0;
  putc(int(d), out);
  return 1;
}

void SearchPatchesQ(Pass& pass, BlockData& record, FILE* out) { EncodeBlocks<QuickCoding>(pass, record, out); }

}  // namespace lumdelta
