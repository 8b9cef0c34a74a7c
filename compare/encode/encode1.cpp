/*
 * Supplies the finder calls and block writers with which EncodeBlocks is instantiated for type 1.
 * Each writer adds to stream.size the bytes it put out, so the size stays in step with the output.
 */
#include "encode1.h"

#include "bigendian.h"
#include "blockfields.h"
#include "fields.h"
#include "findfull.h"

namespace lumdelta {

namespace {

struct Type1Coding {
  static constexpr int32_t MaxDataRun = lum::MaxBlockLength;

  static const MatchInfo* Find(const Sources& sources, Pass& pass) { return FindFull(sources, pass, 1); }
  static int32_t NoMatchBefore(const Sources& sources, Pass& pass, int32_t from, int32_t to) {
    return FullNoMatchBefore(sources, pass, 1, from, to);
  }

  // The distance is taken in 64 bits, so that subtracting the base cannot overflow.
  static void WriteMatch(Pass& pass, EncodedStream& stream, FILE* out, int32_t length, int32_t position) {
    stream.size += WriteLengthField(out, lum::MatchFlag, lum::ShortLengthMax, length);
    stream.size += WritePositionCode1(out, int64_t(position) - pass.relativebase, position);
  }

  static void WriteDataLength(EncodedStream& stream, FILE* out, int32_t n) {
    stream.onlycopies = false;
    stream.size += WriteLengthField(out, 0x00, lum::ShortLengthMax, n);
  }
};

}  // namespace

// A near distance is its own single byte; the other forms start with a code byte that tells which
// number follows. The bias turns a signed distance into the unsigned 16-bit value written.
int32_t WritePositionCode1(FILE* out, int64_t d, int32_t position) {
  switch (lum::PositionFormOf(1, d, position)) {
    case lum::PositionForm::Near:
      putc(int(d), out);
      return 1;
    case lum::PositionForm::Relative:
      putc(lum::RelativeCode1, out);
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

void EncodeType1(const Sources& sources, Pass& pass, EncodedStream& stream, FILE* out) {
  // Set before the loop, because the first data block clears it and nothing here sets it again.
  stream.onlycopies = true;
  EncodeBlocks<Type1Coding>(sources, pass, stream, out);
}

}  // namespace lumdelta
