// Type-2 encoder, SearchPatches2: MODE 2 and the optimiser's type-2 passes.
// Runs the encoding loop (encodeloop.h) with SearchBlock1(2), whose matches are
// at most 16383 bytes, with data runs of at most 16383 bytes, and writes block
// type 2:
//   lengths: 1 .. 63 in the head byte (0x80 + L for a match, n for data);
//            64 .. 16383 as u16 0xC000 + L (match) or 0x4000 + n (data)
//   match position, d = P - relativstart, first form that fits:
//          -16384 <= d <= 16383   u16 (d + 16384), bit 15 clear
//          P <= 8388606           u24 (P + 0x800000), bit 23 set
//          otherwise              0xFF 0xFF 0xFF + u32 P
// (8388607 would give the escape 0xFFFFFF, so the 24-bit form stops one
// short.) Contract of record and out as in encodeloop.h.
#pragma once

#include <cstdint>
#include <cstdio>

#include "pass.h"
#include "state.h"

namespace lumdelta {

void SearchPatches2(Pass& pass, BlockData& record, FILE* out);

// Length field of a type-2 block (1 .. 16383); returns its bytes (1 or 2).
int32_t WriteLengthField2(FILE* out, bool match, int32_t n);

// The position code of a type-2 match; returns its bytes (2, 3 or 7).
int32_t WritePositionCode2(FILE* out, int64_t d, int32_t position);

}  // namespace lumdelta
