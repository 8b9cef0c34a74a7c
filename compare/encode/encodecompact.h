// The compact encoder, EncodeCompact: the new file as steps of approximate
// copies from the old file and literal bytes (findcompact.h), in three
// streams, each compressed, behind the payload header of
// codec/compactformat.h. Each stream continues the same stream of the patch
// file's earlier compact entries, when it has any (their decoded bytes are its
// dictionary), so that entries for several old versions of one new file share
// what they have in common.
#pragma once

#include <cstdio>

#include "encodeloop.h"

namespace lumdelta {

void EncodeCompact(const Sources& sources, Pass& pass, EncodedStream& stream, FILE* out);

// The same with the differences compressed harder also where they are large
// (COMPACT does so up to 16 MB of them): 5 to 8 per cent smaller there, at
// about one and a half times the time.
void EncodeCompactDeep(const Sources& sources, Pass& pass, EncodedStream& stream, FILE* out);

}  // namespace lumdelta
