/*
 * Plugs the quick finder and the type-3 field writers into EncodeBlocks, which calls back for a
 * match, a match block or a data block's length and keeps the position and relative base that
 * distances are measured from.
 */
#include "encodequick.h"

#include "blockfields.h"
#include "fields.h"
#include "findquick.h"
#include "messages.h"

namespace lumdelta {

namespace {

struct QuickCoding {
  static constexpr int32_t MaxDataRun = lum::MaxBlockLength;

  static const MatchInfo* Find(const Sources& sources, Pass& pass) { return FindQuick(sources, pass); }
  static int32_t NoMatchBefore(const Sources& sources, Pass& pass, int32_t from, int32_t to) {
    return QuickNoMatchBefore(sources, pass, from, to);
  }

  static void WriteMatch(Pass& pass, EncodedStream& stream, FILE* out, int32_t length, int32_t position) {
    stream.size += WriteLengthField(out, lum::MatchFlag, lum::ShortLengthMax, length);
    const int32_t code = WriteNearOffsetQuick(out, int64_t(position) - pass.relativebase);
    // The length field is already out here, so the block stays incomplete; recording the failure
    // makes the loop end after it.
    if (code == 0) lum::Fail(pass.failure, message::InternalError, "2");
    stream.size += code;
  }

  static void WriteDataLength(EncodedStream& stream, FILE* out, int32_t n) {
    stream.size += WriteLengthField(out, 0x00, lum::ShortLengthMax, n);
  }
};

}  // namespace

int32_t WriteNearOffsetQuick(FILE* out, int64_t d) {
  // The relative form that type 3 also has is refused too: d = -1 returns 0.
  if (lum::PositionFormOf(3, d, 0) != lum::PositionForm::Near) return 0;
  putc(int(d), out);
  return 1;
}

void EncodeQuick(const Sources& sources, Pass& pass, EncodedStream& stream, FILE* out) {
  EncodeBlocks<QuickCoding>(sources, pass, stream, out);
}

}  // namespace lumdelta
