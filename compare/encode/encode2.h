// The type-2 encoder, EncodeType2: MODE 2 and the optimiser's type-2 passes.
// Runs the encoding loop (encodeloop.h) with the full finder (findfull.h),
// whose type-2 matches are at most 16383 bytes, with data runs of at most
// 16383 bytes, and writes block type 2 (fields.h: 6- or 14-bit lengths;
// relative, 24-bit and escaped 32-bit position codes).
#pragma once

#include <cstdint>
#include <cstdio>

#include "encodeloop.h"

namespace lumdelta {

void EncodeType2(const Sources& sources, Pass& pass, EncodedStream& stream, FILE* out);

// Length field of a type-2 block (1 .. 16383); returns its bytes (1 or 2).
int32_t WriteLengthField2(FILE* out, bool match, int32_t n);

// The position code of a type-2 match; returns its bytes (2, 3 or 7).
int32_t WritePositionCode2(FILE* out, int64_t d, int32_t position);

}  // namespace lumdelta
