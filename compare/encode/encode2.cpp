/*
 * Ties the full finder to the type-2 writers for EncodeBlocks. The type number 2 given to the
 * finder has to match the one WritePositionCode2 uses to choose a form.
 */
#include "encode2.h"

#include "bigendian.h"
#include "fields.h"
#include "findfull.h"

namespace lumdelta {

namespace {

struct Type2Coding {
  // A longer run would not fit the 14-bit length field and would spill into its flag bits.
  static constexpr int32_t MaxDataRun = lum::MaxBlockLength2;

  static const MatchInfo* Find(const Sources& sources, Pass& pass) { return FindFull(sources, pass, 2); }
  static int32_t NoMatchBefore(const Sources& sources, Pass& pass, int32_t from, int32_t to) {
    return FullNoMatchBefore(sources, pass, 2, from, to);
  }

  static void WriteMatch(Pass& pass, EncodedStream& stream, FILE* out, int32_t length, int32_t position) {
    stream.size += WriteLengthField2(out, true, length);
    stream.size += WritePositionCode2(out, int64_t(position) - pass.relativebase, position);
  }

  static void WriteDataLength(EncodedStream& stream, FILE* out, int32_t n) {
    stream.size += WriteLengthField2(out, false, n);
  }
};

}  // namespace

// The long form is one 16-bit number with the match flag and the long-form bit above 14 bits of
// length. A length of 300 (0x012c) puts 0x01 beside the two bits in the first byte and 0x2c in the
// second.
int32_t WriteLengthField2(FILE* out, bool match, int32_t n) {
  const unsigned flag = match ? lum::MatchFlag : 0x00;
  if (n <= lum::ShortLengthMax2) {
    putc(int(flag | unsigned(n)), out);
    return 1;
  }
  lum::write2(out, ((flag | lum::HeadBit6) << 8) | uint32_t(n));
  return 2;
}

// There is no separate code byte: the 24-bit form carries its flag inside the number, and the
// 32-bit form follows a three-byte escape, hence 7 bytes.
int32_t WritePositionCode2(FILE* out, int64_t d, int32_t position) {
  switch (lum::PositionFormOf(2, d, position)) {
    case lum::PositionForm::Relative:
      lum::write2(out, uint32_t(d + lum::RelativeBias));
      return 2;
    case lum::PositionForm::Absolute24:
      lum::write3(out, uint32_t(position) | lum::Absolute24Flag2);
      return 3;
    default:
      lum::write3(out, lum::Absolute24Escape2);
      lum::write4(out, uint32_t(position));
      return 7;
  }
}

void EncodeType2(const Sources& sources, Pass& pass, EncodedStream& stream, FILE* out) {
  EncodeBlocks<Type2Coding>(sources, pass, stream, out);
}

}  // namespace lumdelta
