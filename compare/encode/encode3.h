// The type-3 encoder, EncodeType3: MODE 3 and the optimiser's type-3 passes.
// Runs the encoding loop (encodeloop.h) with the type-3 finder
// (findwindow.h) and writes block type 3 (fields.h). The finder's window keeps
// every match inside the relative reach; a distance outside it is internal
// error 1.
#pragma once

#include <cstdint>
#include <cstdio>

#include "encodeloop.h"

namespace lumdelta {

void EncodeType3(const Sources& sources, Pass& pass, EncodedStream& stream, FILE* out);

// The position code of a type-3 match at distance d = P - relativebase;
// returns its bytes (1 or 3), or 0 and writes nothing where type 3 cannot
// code d (the encoder then stops its pass with internal error 1).
int32_t WritePositionCode3(FILE* out, int64_t d);

}  // namespace lumdelta
