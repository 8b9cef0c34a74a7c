// The field boundaries of the four block codings, in one place for everything
// that writes, reads or prices a block: the encoders, the finders' cost
// estimates, the decoder and the tests' patch writer.
//
// A block is a head byte (bit 7 the match flag), the rest of its length field,
// and then a match block's position code or a data block's literal bytes. d is
// a match's distance from the relative base: d = P - base.
//
//   type  length field                      position code
//   1     7 bits | 0 u16 | 0 0 0 u24        near 0..252 | 253 u16 relative | 254 u24 P | 255 u32 P
//   2     6 bits | bit 6 set: 14 bits       u16 relative, bit 15 clear | u24 P + 0x800000 | u24 0xffffff u32 P
//   3     as type 1                         near 0..254 | 255 u16 relative
//   4     6 bits | 0 u16 | 0 0 0 u24        9-bit code, bit 8 in bit 6 of the head byte:
//                                           near 0..508 | 509 u16 relative | 510 u24 P | 511 u32 P
//
// Quick mode writes type 3 with near offsets only. Writers take the first form
// that holds a value, in the order above; readers accept every value a form
// can hold, which is one more at the top of the relative reach (see
// RelativeMax). Everything here is constexpr, so the hot loops pay nothing.
#pragma once

#include <cstdint>

namespace lum {

// Head byte.
constexpr unsigned MatchFlag = 0x80;
constexpr unsigned HeadBit6 = 0x40;  // type 2: two-byte length; type 4 match: bit 8 of the code

// Length fields. Types 1, 3 and 4: the length bits of the head byte (not 0),
// else a u16 (not 0), else 0x00 0x00 and a u24. Type 2: the six bits, or with
// bit 6 set the head byte and the next byte as a u16 whose low 14 bits count.
constexpr int32_t ShortLengthMax = 0x7f;   // types 1 and 3
constexpr int32_t ShortLengthMax4 = 0x3f;  // type 4
constexpr int32_t ShortLengthMax2 = 0x3f;  // type 2
constexpr int32_t Length16Max = 0xffff;
constexpr int32_t MaxBlockLength = 0xffffff;  // types 1, 3 and 4
constexpr int32_t MaxBlockLength2 = 0x3fff;   // type 2

// The longest length the head byte holds alone; also the mask of its length bits.
constexpr int32_t ShortLengthMaxOf(int32_t type) {
  return type == 4 ? ShortLengthMax4 : type == 2 ? ShortLengthMax2 : ShortLengthMax;
}

// Bytes of the length field of a block of `length` (1 .. the type's longest):
// 1, 3 or 6; type 2: 1 or 2.
constexpr int32_t LengthFieldBytes(int32_t type, int32_t length) {
  if (type == 2) return length <= ShortLengthMax2 ? 1 : 2;
  return length <= ShortLengthMaxOf(type) ? 1 : length <= Length16Max ? 3 : 6;
}

// Near offsets: the code is d itself, 0 .. NearMax.
constexpr uint32_t NearMax1 = 252;
constexpr uint32_t NearMax3 = 254;
constexpr uint32_t NearMax4 = 508;

constexpr int64_t NearMaxOf(int32_t type) { return type == 1 ? NearMax1 : type == 4 ? NearMax4 : NearMax3; }

// The codes behind the near range: relative offset, u24 and u32 position.
constexpr uint32_t RelativeCode1 = NearMax1 + 1;  // 253
constexpr uint32_t Absolute24Code1 = NearMax1 + 2;
constexpr uint32_t Absolute32Code1 = NearMax1 + 3;
constexpr uint32_t RelativeCode3 = NearMax3 + 1;  // 255
constexpr uint32_t RelativeCode4 = NearMax4 + 1;  // 509
constexpr uint32_t Absolute24Code4 = NearMax4 + 2;
constexpr uint32_t Absolute32Code4 = NearMax4 + 3;
constexpr uint32_t CodeBit8 = 0x100;  // type 4: set when bit 6 of the head byte is

// Relative offsets: a u16 r gives the position base + r - RelativeBias.
constexpr int32_t RelativeBias = 0x4000;
constexpr int32_t RelativeMin = -RelativeBias;
// Types 1, 3 and 4 read d up to 0xffff - RelativeBias = 49151, but writers
// stop one short: the u16 0xffff is never written, and d = 49151 takes the
// next form (u24 position in types 1 and 4; type 3 cannot code it).
constexpr int32_t RelativeMax = 0xfffe - RelativeBias;  // 49150
// Type 2: bit 15 of the u16 is clear, so d reaches 0x7fff - RelativeBias.
constexpr int32_t RelativeMax2 = 0x7fff - RelativeBias;  // 16383

constexpr int32_t RelativeMaxOf(int32_t type) { return type == 2 ? RelativeMax2 : RelativeMax; }

// Absolute positions in three bytes; above them the u32 forms.
constexpr int64_t Absolute24Max = 0xffffff;  // types 1 and 4
// Type 2 writes P + Absolute24Flag2 (bit 23 set, so bit 15 of the first two
// bytes is set, which tells it from a relative offset); the u24 0xffffff is the
// escape to a u32, so the largest P is 0x7ffffe.
constexpr uint32_t Absolute24Flag2 = 0x800000;
constexpr uint32_t Absolute24Escape2 = 0xffffff;
constexpr int64_t Absolute24Max2 = Absolute24Escape2 - 1 - Absolute24Flag2;  // 0x7ffffe

// The form a writer codes a match in.
enum class PositionForm { Near, Relative, Absolute24, Absolute32, Unreachable };

// The first form of `type` that holds distance d, source position `position`.
// Type 2 has no near form; type 3 has no absolute forms (Unreachable).
constexpr PositionForm PositionFormOf(int32_t type, int64_t d, int64_t position) {
  if (type != 2 && d >= 0 && d <= NearMaxOf(type)) return PositionForm::Near;
  if (d >= RelativeMin && d <= RelativeMaxOf(type)) return PositionForm::Relative;
  if (type == 3) return PositionForm::Unreachable;
  if (position <= (type == 2 ? Absolute24Max2 : Absolute24Max)) return PositionForm::Absolute24;
  return PositionForm::Absolute32;
}

// Bytes of a position code in `form`: type 2 takes 2, 3 or 7; the others 1,
// 3, 4 or 5.
constexpr int32_t PositionCodeBytes(int32_t type, PositionForm form) {
  switch (form) {
    case PositionForm::Near: return 1;
    case PositionForm::Relative: return type == 2 ? 2 : 3;
    case PositionForm::Absolute24: return type == 2 ? 3 : 4;
    case PositionForm::Absolute32: return type == 2 ? 7 : 5;
    default: return 0;
  }
}

}  // namespace lum
