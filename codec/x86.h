// The x86-64 instruction-length decoder of the coding that predicts
// executables' references: where each instruction ends, and where its 32-bit
// field lies when that field holds an address relative to the instruction's
// end (a call's, jump's or conditional jump's rel32, a RIP-relative disp32).
//
// lumdelta and lumfix must find the same references on every host and in
// every later version, so Decode is a fixed function of the bytes it reads:
// byte by byte (never a wider word, so byte order does not enter), with its
// own constant tables, no state, nothing of the host. Where vendors disagree
// or a byte sequence is no instruction in 64-bit mode, x86.cpp states the
// rule it follows; changing one changes what patch files mean.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lum::exe::x86 {

// What an instruction's 32-bit field holds, when it holds an address relative
// to the instruction's end.
enum class Field : uint8_t {
  None,
  Branch,       // rel32 of call (E8), jmp (E9), jcc (0F 80..8F)
  RipRelative,  // disp32 of a ModRM operand with mod=00, rm=101, in any opcode map
};

struct Instruction {
  uint8_t length;   // 1..15 bytes
  Field field;      // None when the instruction has no such field
  uint8_t fieldat;  // offset of the 4-byte little-endian field from the first byte (when field != None)
};

// Decodes the 64-bit-mode instruction at p, of which `available` bytes may
// be read (never more). Bytes that form no instruction, or one that would
// need more than `available` or more than 15 bytes, decode as {1, None, 0}
// (so does an empty input): a linear sweep goes on at the next byte. The
// field's target is p + length + the signed field.
Instruction Decode(const unsigned char* p, size_t available) noexcept;

}  // namespace lum::exe::x86
