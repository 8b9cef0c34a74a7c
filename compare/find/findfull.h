// The full match finder, FindFull(type): the finder of block types 1, 2 and
// 4. No window: every old-file position, and every position of the existing
// patch file behind its header, that begins like the new file at newposition
// is a candidate.
//
// Walks, in this order and each in ascending position order:
// - the old file's pair list of the new file's two bytes at newposition (two
//   bytes known equal), else its byte list (one byte known);
// - the patch file's list of the same key, when the patch file has lists; a
//   node at offset k is the source position old length + k and is measured
//   against the patch file image.
// Each candidate is measured up to the cap (FullMatchCap), the end of its
// source file and the end of the new file. A candidate of 3 bytes or more is
// weighed by gain with the cost estimate of OldFileCost or PatchFileCost, by
// the finders' rule (match.h): of equal gains the lowest position wins, so the
// old file beats the patch file. After each weighed candidate a walk ends when
// the best has the cap length; the patch-file walk runs all the same. With the
// search index the answer comes from there (indexsearch.h) and is the same.
//
// Accepted when the best's gain is at least mingain; then cached (match.h)
// and returned. Reads the sources (images, lists or index); changes the
// pass's `best` and, on a match, its cache. The old file must have at least
// its byte lists or the index. Needs no memory.
#pragma once

#include <cstdint>

#include "costs.h"
#include "match.h"
#include "pass.h"
#include "sources.h"

namespace lumdelta {

const MatchInfo* FindFull(const Sources& sources, Pass& pass, int32_t type);

// The first position of [from, to) at which FindFull(type), asked at every
// position from `from` on with the pass as it is, may accept a match: it
// answers "no match" at every position before it. With the index, positions
// whose q-gram no source holds are passed over at once; without it, `from`,
// so that each is asked.
int32_t FullNoMatchBefore(const Sources& sources, Pass& pass, int32_t type, int32_t from, int32_t to);

// The list walk behind FindFull: the best candidate (true, with *best) or
// none; acceptance and the cache are the caller's. Kept as the reference that
// the index is checked against, and used when there is no index.
bool WalkFullLists(const Sources& sources, const Pass& pass, int32_t type, MatchInfo* best);

}  // namespace lumdelta
