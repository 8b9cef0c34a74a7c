// Type-1 encoder, SearchPatches1: MODE 1 and the optimiser's type-1 passes.
// Runs the encoding loop (encodeloop.h) with SearchBlock1(1) and writes block
// type 1:
//   lengths (match and data): 7-bit in the head byte, else 0 + u16, else
//          0 + 0x0000 + u24, as in type 3
//   match position, d = P - relativstart, first form that fits:
//          0 <= d <= 252          one byte d (near offset)
//          -16384 <= d <= 49150   0xFD + u16 (d + 16384)
//          P <= 0xffffff          0xFE + u24 P
//          otherwise              0xFF + u32 P
// Sets record.identical to 1 when the run starts and to 0 with the first data
// block, so afterwards it tells whether the new file was coded from copies
// alone. Contract of record and out as in encodeloop.h.
#pragma once

#include <cstdint>
#include <cstdio>

#include "pass.h"
#include "state.h"

namespace lumdelta {

void SearchPatches1(Pass& pass, BlockData& record, FILE* out);

// The position code of a type-1 match; returns its bytes (1, 3, 4 or 5).
int32_t WritePositionCode1(FILE* out, int64_t d, int32_t position);

}  // namespace lumdelta
