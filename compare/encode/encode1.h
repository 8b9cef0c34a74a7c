// The type-1 encoder, EncodeType1: MODE 1 and the optimiser's type-1 passes.
// Runs the encoding loop (encodeloop.h) with the full finder (findfull.h)
// and writes block type 1 (fields.h: 7-bit lengths; near, relative, 24-bit
// and 32-bit position codes). Sets stream.onlycopies when it wrote no data
// block, which ends the optimiser's search (optimiser.h).
#pragma once

#include <cstdint>
#include <cstdio>

#include "encodeloop.h"

namespace lumdelta {

void EncodeType1(const Sources& sources, Pass& pass, EncodedStream& stream, FILE* out);

// The position code of a type-1 match; returns its bytes (1, 3, 4 or 5).
int32_t WritePositionCode1(FILE* out, int64_t d, int32_t position);

}  // namespace lumdelta
