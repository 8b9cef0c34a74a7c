// Quick-mode encoder, SearchPatchesQ: the default coding. Runs the encoding
// loop (encodeloop.h) with SearchBlockQ and writes block type 3 restricted to
// its shortest reach:
//   match: 0x80 + L (L <= 127), 0x80 + u16 L, or 0x80 0x00 0x00 + u24 L; then
//          the near offset d = P - relativstart as one byte, 0 .. 254 only
//   data:  n (<= 127), 0x00 + u16 n, or 0x00 0x00 0x00 + u24 n; then the bytes
// A distance outside 0 .. 254 is internal error 2 (the finder's window keeps
// every match inside it). Contract of record and out as in encodeloop.h.
#pragma once

#include <cstdint>
#include <cstdio>

#include "pass.h"
#include "state.h"

namespace lumdelta {

void SearchPatchesQ(Pass& pass, BlockData& record, FILE* out);

// The position code of a quick-mode match at distance d = P - relativstart:
// one byte d; returns 1, or 0 and writes nothing outside 0 .. 254 (the encoder
// then stops its pass with internal error 2).
int32_t WriteNearOffsetQ(FILE* out, int64_t d);

}  // namespace lumdelta
