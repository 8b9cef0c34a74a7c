// The type-3 match finder, FindInWindow: the finder of MODE 3 and of the
// optimiser's type-3 passes. It looks only where a type-3 position code
// reaches: a window of old-file positions around the relative base
// (Type3Window), and never into the patch file.
//
// Candidates, in ascending order, are walked in one of three ways that give the
// same result: the pair list of the new file's two bytes at newposition (two
// bytes known equal), else its byte list (one byte known), else, without
// lists, a scan of the window for the first byte. List walks pass over the
// positions below the window (from the list's head, or from its resume point,
// lists.h) and end at the first position at or beyond its end. The answer
// comes from the window's region (regionsearch.h), and where that would walk
// long, from the search index (indexsearch.h); it is the same. Only an old
// file with lists and no index (memory was short) is walked.
//
// Each candidate of 3 bytes or more (measured up to 0xffffff) is weighed by
// gain with its type-3 cost (Type3LengthCost + Type3PositionCost), by the
// finders' rule (match.h). The best is accepted when its length is at least
// minlength, so a shorter candidate of greater gain can displace a long one
// and then fail: no match.
//
// Reads the sources (old and new file, the old file's lists or the index);
// changes the pass's `best`, its resume points, window caches and region and,
// on a match, its cache. A candidate outside the coding's reach stops the pass
// with internal error 3 (scan) or 4 (lists).
#pragma once

#include <cstdint>

#include "costs.h"
#include "match.h"
#include "pass.h"
#include "sources.h"

namespace lumdelta {

const MatchInfo* FindInWindow(const Sources& sources, Pass& pass);

// The first position of [from, to) at which FindInWindow, asked at every
// position from `from` on with the pass as it is, may accept a match: it
// answers "no match" at every position before it: positions at which no
// candidate of the window's region is as long as the threshold are passed
// over; with lists and no index, `from`, so that each is asked.
int32_t WindowNoMatchBefore(const Sources& sources, Pass& pass, int32_t from, int32_t to);

// The window walk behind FindInWindow (lists or scan): the best candidate
// (true, with *best) or none; acceptance and the cache are the caller's. The
// reference that the index is checked against, and the way without an index.
bool WalkWindow(const Sources& sources, Pass& pass, MatchInfo* best);

}  // namespace lumdelta
