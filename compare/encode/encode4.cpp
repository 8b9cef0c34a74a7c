/*
 * Ties the full finder to the type-4 writers for EncodeBlocks. Unlike the other types, a match is
 * written by one function, because its position code is split between the head byte and a byte
 * behind the length.
 */
#include "encode4.h"

#include "bigendian.h"
#include "blockfields.h"
#include "fields.h"
#include "findfull.h"

namespace lumdelta {

namespace {

struct Type4Coding {
  static constexpr int32_t MaxDataRun = lum::MaxBlockLength;

  static const MatchInfo* Find(const Sources& sources, Pass& pass) { return FindFull(sources, pass, 4); }
  static int32_t NoMatchBefore(const Sources& sources, Pass& pass, int32_t from, int32_t to) {
    return FullNoMatchBefore(sources, pass, 4, from, to);
  }

  static void WriteMatch(Pass& pass, EncodedStream& stream, FILE* out, int32_t length, int32_t position) {
    stream.size += WriteMatch4(out, length, int64_t(position) - pass.relativebase, position);
  }

  static void WriteDataLength(EncodedStream& stream, FILE* out, int32_t n) {
    // A data block has no position code, yet keeps the same short limit as a match, so the bit
    // above the short length stays clear in its head.
    stream.size += WriteLengthField(out, 0x00, lum::ShortLengthMax4, n);
  }
};

}  // namespace

// Returns the length field's bytes, plus one for the low part of the code, plus 0, 2, 3 or 4 for
// the number behind it. A match of 300 bytes at a 24-bit position takes 3 + 1 + 3 = 7.
int32_t WriteMatch4(FILE* out, int32_t length, int64_t d, int32_t position) {
  const lum::PositionForm form = lum::PositionFormOf(4, d, position);
  const uint32_t k = form == lum::PositionForm::Near         ? uint32_t(d)
                     : form == lum::PositionForm::Relative   ? lum::RelativeCode4
                     : form == lum::PositionForm::Absolute24 ? lum::Absolute24Code4
                                                             : lum::Absolute32Code4;
  // Bit 8 of k is decided before the head byte goes out.
  const unsigned head = (k & lum::CodeBit8) != 0 ? lum::MatchFlag | lum::HeadBit6 : lum::MatchFlag;
  int32_t bytes = WriteLengthField(out, head, lum::ShortLengthMax4, length);
  // With k = 0x105 the head has already carried bit 8, and 0x05 goes out here.
  putc(int(k & 0xff), out);
  bytes += 1;
  // The tests look at k and not at the form, so a near distance must never equal one of the three
  // codes.
  if (k == lum::RelativeCode4) {
    lum::write2(out, uint32_t(d + lum::RelativeBias));
    bytes += 2;
  } else if (k == lum::Absolute24Code4) {
    lum::write3(out, uint32_t(position));
    bytes += 3;
  } else if (k == lum::Absolute32Code4) {
    lum::write4(out, uint32_t(position));
    bytes += 4;
  }
  return bytes;
}

void EncodeType4(const Sources& sources, Pass& pass, EncodedStream& stream, FILE* out) {
  EncodeBlocks<Type4Coding>(sources, pass, stream, out);
}

}  // namespace lumdelta
