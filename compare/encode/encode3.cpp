/*
 * Ties the window finder to the type-3 writers for EncodeBlocks. Matches are coded by distance
 * alone, so the result depends on pass.relativebase being the base the finder worked with.
 */
#include "encode3.h"

#include "bigendian.h"
#include "blockfields.h"
#include "fields.h"
#include "findwindow.h"
#include "messages.h"

namespace lumdelta {

namespace {

struct Type3Coding {
  static constexpr int32_t MaxDataRun = lum::MaxBlockLength;

  static const MatchInfo* Find(const Sources& sources, Pass& pass) { return FindInWindow(sources, pass); }
  static int32_t NoMatchBefore(const Sources& sources, Pass& pass, int32_t from, int32_t to) {
    return WindowNoMatchBefore(sources, pass, from, to);
  }

  static void WriteMatch(Pass& pass, EncodedStream& stream, FILE* out, int32_t length, int32_t position) {
    stream.size += WriteLengthField(out, lum::MatchFlag, lum::ShortLengthMax, length);
    const int32_t code = WritePositionCode3(out, int64_t(position) - pass.relativebase);
    // A code of 0 bytes means that no position was written, although the length field has already
    // gone out; the block is incomplete, so the pass has to fail.
    if (code == 0) lum::Fail(pass.failure, message::InternalError, "1");
    stream.size += code;
  }

  static void WriteDataLength(EncodedStream& stream, FILE* out, int32_t n) {
    stream.size += WriteLengthField(out, 0x00, lum::ShortLengthMax, n);
  }
};

}  // namespace

int32_t WritePositionCode3(FILE* out, int64_t d) {
  // Type 3 has no absolute forms, so the position is passed as 0 and whatever is neither near nor
  // relative ends in the default case.
  switch (lum::PositionFormOf(3, d, 0)) {
    case lum::PositionForm::Near:
      putc(int(d), out);
      return 1;
    case lum::PositionForm::Relative:
      putc(lum::RelativeCode3, out);
      lum::write2(out, uint32_t(d + lum::RelativeBias));
      return 3;
    default:
      return 0;
  }
}

void EncodeType3(const Sources& sources, Pass& pass, EncodedStream& stream, FILE* out) {
  EncodeBlocks<Type3Coding>(sources, pass, stream, out);
}

}  // namespace lumdelta
