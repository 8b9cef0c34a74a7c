// What every match finder shares: the answer record, the match cache, the
// rule that picks among candidates, and the measuring of a candidate.
//
// A finder is asked at a pass's new-file position (0 <= newposition <
// new file's length) with its relative base (pass.h). It fills the pass's
// `best` and returns its address when it accepts a match, or null ("no
// match", an ordinary outcome). The caller may change `best` afterwards; the
// cache keeps its own copy.
//
// The rule of the full and the type-3 finder: candidates are weighed by their
// gain, length - cost (the estimated bytes of the match block), in ascending
// source position; the first candidate met is the best, and a later one
// replaces it only with a strictly greater gain, so of equal gains the lowest
// position wins. A walk ends as soon as the best has the finder's longest
// length (its cap). The index answers (indexsearch.h) give exactly what these
// walks give. The quick finder weighs by length alone (findquick.h).
//
// The cache, per pass: the last accepted answer and the new-file position it
// belongs to (-1: empty). It is filled only by a search that accepts a match,
// and a finder asked again at that position answers from it without
// searching. That is sound because the encoders ask twice at one position only
// right after a data run, with the relative base, the coding and the
// thresholds unchanged. Whoever starts a new pass over the new file with
// another coding must empty it first.
#pragma once

#include <cstdint>

#include "fields.h"

namespace lumdelta {

struct MatchInfo {
  int32_t length;    // bytes of the new file from newposition that the match covers
  int32_t position;  // source position of the first copied byte
  int32_t cost;      // estimated bytes of the match block (not set by the quick finder)
};

// A finder's question, with everything its answer depends on.
struct FinderQuestion {
  int32_t newposition;
  int32_t relativebase;
  int32_t type;       // 1, 2 or 4 for the full finder; 3 for the type-3 finder
  int32_t threshold;  // the least gain (types 1, 2, 4) or the least length (type 3) accepted
};

struct MatchCache {
  MatchInfo match{0, 0, 0};
  int32_t newposition = -1;  // where `match` was found; -1: empty
};

// Longest match of every finder but the type-2 one: the largest 24-bit length.
constexpr int32_t MatchCap = lum::MaxBlockLength;

// Number of leading bytes in which `a` and `b` agree, counting the first
// `known` bytes as equal without comparing them and stopping at `limit`
// (known <= limit). Reads a[known..limit) and b[known..limit) only. Compares
// eight bytes at a time; the result is that of a byte-by-byte comparison.
int32_t MatchLength(const unsigned char* a, const unsigned char* b, int32_t known, int32_t limit);

}  // namespace lumdelta
