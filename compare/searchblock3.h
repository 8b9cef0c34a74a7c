// Type-3 match finder, SearchBlock3: the match finder of MODE 3.
//
// Window: old-file positions p with max(relativstart - 0x4000, 0) <= p <
// min(relativstart + 0xbfff, oldfilelength - MinBlock3), the reach of the
// type-3 relative offset less its last position. An empty window yields no
// match.
//
// Candidates, in ascending order, are walked in one of three ways that give the
// same result: the second-level list of new[newix], new[newix + 1] (two bytes
// known equal), else the first-byte list of new[newix] (one byte known), else,
// without lists, a scan of the window for new[newix]. List walks pass over the
// positions below the window (from the list's head, or from its resume point,
// lists.h) and end at the first position at or beyond its end.
//
// Each candidate of 3 bytes or more (measured up to 0xffffff) costs its type-3
// match block: length field 1, 3 or 6 bytes (<= 127, <= 0xffff, more) plus a
// position code of 1 byte for relativstart <= p < relativstart + 255, else 3.
// The best is the first of the greatest gain (length - cost); the walk ends once
// the best is 0xffffff bytes long. It is accepted when its length is at least
// MinBlock3, so a shorter candidate of greater gain can displace a long one and
// then fail: no match.
//
// Reads the file images, the old file's lists (lists.h) or the index, and the
// pass's newix, relativstart, MinBlock3 and cache (pass.h); changes the pass's
// BestBlock, its list resume points and, on a match, its cache. A candidate
// outside the coding's reach stops the pass with internal error 3 (scan) or 4
// (lists).
#pragma once

#include <cstdint>

#include "match.h"

namespace lumdelta {

struct Pass;

const MatchInfo* SearchBlock3(Pass& pass);

// The type-3 cost estimate in its two parts: the length field, and the
// position code (1 byte from the relative base for 255 positions, else 3).
int32_t Type3LengthCost(int32_t length);
int32_t Type3PositionCost(int64_t position, int64_t relativebase);

// The window walk behind SearchBlock3 (lists or scan): the best candidate (true,
// with *best) or none; acceptance and the cache are the caller's. The
// reference that the index is checked against, and the way without an index.
bool WalkWindow3(Pass& pass, MatchInfo* best);

}  // namespace lumdelta
