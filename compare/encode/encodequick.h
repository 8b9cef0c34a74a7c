// The quick-mode encoder, EncodeQuick: the default coding. Runs the encoding
// loop (encodeloop.h) with the quick finder (findquick.h) and writes block
// type 3 with one-byte near offsets only (fields.h: type 3, the near form),
// which the finder's window keeps every match inside; a distance outside it
// is internal error 2.
#pragma once

#include <cstdint>
#include <cstdio>

#include "encodeloop.h"

namespace lumdelta {

void EncodeQuick(const Sources& sources, Pass& pass, EncodedStream& stream, FILE* out);

// The position code of a quick-mode match at distance d = P - relativebase:
// one byte d; returns 1, or 0 and writes nothing outside the near range (the
// encoder then stops its pass with internal error 2).
int32_t WriteNearOffsetQuick(FILE* out, int64_t d);

}  // namespace lumdelta
