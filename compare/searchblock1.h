// Full match finder, SearchBlock1(type): the match finder of block types 1, 2
// and 4. No window: every old-file position, and every position of the existing
// patch file behind its header, that begins like new[newix] is a candidate.
//
// Walks, in this order and each in ascending position order:
// - the old file's second-level list of new[newix], new[newix + 1] (two bytes
//   known equal), else its first-byte list of new[newix] (one byte known);
// - the patch file's list of the same key, when the patch file has lists; a
//   node at offset k is the source position oldfilelength + k and is measured
//   against the patch file image.
// Each candidate is measured up to the cap (0x3fff for type 2, 0xffffff
// otherwise), the end of its source file and the end of the new file. A
// candidate of 3 bytes or more is weighed by gain, length - cost, with the cost
// estimate of OldFileCost or PatchFileCost; the first candidate met is the
// best, a later one replaces it only with a strictly greater gain, so of equal
// gains the lowest position wins and the old file beats the patch file. After
// each weighed candidate a walk ends when the best has the cap length; the
// patch-file walk runs all the same.
//
// Accepted when the best's gain is at least MinBlock1; then cached (match.h)
// and returned. Reads the file images, the lists (lists.h) or the index, and
// the pass's newix, relativstart, MinBlock1 and cache (pass.h); changes the
// pass's BestBlock and, on a match, its cache. The old file must have at least
// its first-byte lists or the index. Needs no memory.
#pragma once

#include <cstdint>

#include "match.h"

namespace lumdelta {

struct Pass;

const MatchInfo* SearchBlock1(Pass& pass, int32_t type);

// Longest match of `type`: 0x3fff for type 2, 0xffffff for types 1 and 4.
int32_t MatchCap1(int32_t type);

// Cost estimates in bytes of a match block of `length` at source `position`,
// with d = position - relativebase. For old-file positions the estimate is the
// size of the block the encoder writes (type 2 counts a position above 0x7ffffe
// as 4 bytes where 7 are written); patch-file positions have estimates of
// their own, which may differ from what is written.
// Patch-file positions up to this one cost less in types 1 and 2.
constexpr int64_t PatchLowPosition = 0x3fffff;

int32_t OldFileCost(int32_t type, int32_t length, int64_t position, int64_t relativebase);
int32_t PatchFileCost(int32_t type, int32_t length, int64_t position, int64_t relativebase);

// The two parts that every estimate is the sum of: one that depends on the
// length only, one on the position and the relative base only. The patch
// file's length part is a bonus (0 or negative).
int32_t OldLengthCost(int32_t type, int32_t length);
int32_t OldPositionCost(int32_t type, int64_t position, int64_t relativebase);
int32_t PatchLengthCost(int32_t type, int32_t length);
int32_t PatchPositionCost(int32_t type, int64_t position, int64_t relativebase);

// The least and the greatest estimate of `type` over every length and
// position, of the old file and, with `withpatch`, of the patch file too.
void CostBand(int32_t type, bool withpatch, int32_t* least, int32_t* most);

// The list walk behind SearchBlock1: the best candidate (true, with *best)
// or none; acceptance and the cache are the caller's. Kept as the reference
// that the index is checked against, and used when there is no index.
bool WalkLists1(const Pass& pass, int32_t type, MatchInfo* best);

}  // namespace lumdelta
