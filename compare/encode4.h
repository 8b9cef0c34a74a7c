// Type-4 encoder, SearchPatches4: MODE 4 and the optimiser's type-4 passes.
// Runs the encoding loop (encodeloop.h) with SearchBlock1(4) and writes block
// type 4. The position code is a nine-bit number k whose low eight bits follow
// the length field and whose ninth bit rides in bit 6 (0x40) of a match's head
// byte. With d = P - relativstart, the first k that fits:
//          0 <= d <= 508          k = d            (near offset)
//          -16384 <= d <= 49150   k = 509, then u16 (d + 16384)
//          P <= 0xffffff          k = 510, then u24 P
//          otherwise              k = 511, then u32 P
//   lengths: 6-bit in the head byte (1 .. 63), else 0 + u16, else
//            0 + 0x0000 + u24; a data block's head byte never carries bit 6
// Contract of record and out as in encodeloop.h.
#pragma once

#include <cstdint>
#include <cstdio>

#include "pass.h"
#include "state.h"

namespace lumdelta {

void SearchPatches4(Pass& pass, BlockData& record, FILE* out);

// Length field and position code of a type-4 match; returns their bytes.
int32_t WriteMatch4(FILE* out, int32_t length, int64_t d, int32_t position);

}  // namespace lumdelta
