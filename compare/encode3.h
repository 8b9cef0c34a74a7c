// Type-3 encoder, SearchPatches3: MODE 3 and the optimiser's type-3 passes.
// Runs the encoding loop (encodeloop.h) with SearchBlock3 and writes
// block type 3:
//   match: length field as in quick mode; then, with d = P - relativstart,
//          one byte d for 0 .. 254, or 0xFF + u16 (d + 16384) for -16384 .. -1
//          and 255 .. 49150 (the value 0xFFFF is never written)
//   data:  as in quick mode
// Any other distance is internal error 1 (the finder's window keeps every match
// inside the reach). Contract of record and out as in encodeloop.h.
#pragma once

#include <cstdint>
#include <cstdio>

#include "pass.h"
#include "state.h"

namespace lumdelta {

void SearchPatches3(Pass& pass, BlockData& record, FILE* out);

// The position code of a type-3 match at distance d = P - relativstart; returns
// its bytes (1 or 3), or 0 and writes nothing outside -16384 .. 49150 (the
// encoder then stops its pass with internal error 1).
int32_t WritePositionCode3(FILE* out, int64_t d);

}  // namespace lumdelta
