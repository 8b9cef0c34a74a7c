// The type-4 encoder, EncodeType4: MODE 4 and the optimiser's type-4 passes.
// Runs the encoding loop (encodeloop.h) with the full finder (findfull.h) and
// writes block type 4 (fields.h: 6-bit lengths; a nine-bit position code
// whose ninth bit rides in bit 6 of a match's head byte).
#pragma once

#include <cstdint>
#include <cstdio>

#include "encodeloop.h"

namespace lumdelta {

void EncodeType4(const Sources& sources, Pass& pass, EncodedStream& stream, FILE* out);

// Length field and position code of a type-4 match; returns their bytes.
int32_t WriteMatch4(FILE* out, int32_t length, int64_t d, int32_t position);

}  // namespace lumdelta
