// What every match finder shares: the result record, the match cache and the
// measuring of a candidate.
//
// A finder is asked at a pass's new-file position `newix` (0 <= newix <
// newfilelength) with its relative base `relativstart` (pass.h). It fills the
// pass's BestBlock and returns its address when it accepts a match, or null
// ("no match", an ordinary outcome). The caller may change BestBlock
// afterwards; the cache keeps its own copy.
//
// The cache, per pass: LastBlock holds the last accepted result and
// LastBlockix the new-file position it belongs to (-1: empty). It is filled only by a search
// that accepts a match, and a finder asked again at LastBlockix answers from it
// without searching. That is sound because the encoders ask twice at one
// position only right after a data run, with relativstart, the coding and the
// thresholds unchanged. Whoever starts a new pass over the new file with
// another coding must empty it first.
#pragma once

#include <cstdint>

#include "fields.h"

namespace lumdelta {

struct MatchInfo {
  int32_t length;    // bytes of the new file from newix that the match covers
  int32_t position;  // source position of the first copied byte
  int32_t cost;      // estimated bytes of the match block (not set by SearchBlockQ)
};

// Longest match of every finder but the type-2 one: the largest 24-bit length.
constexpr int32_t MatchCap = lum::MaxBlockLength;

// Number of leading bytes in which `a` and `b` agree, counting the first
// `known` bytes as equal without comparing them and stopping at `limit`
// (known <= limit). Reads a[known..limit) and b[known..limit) only. Compares
// eight bytes at a time; the result is that of a byte-by-byte comparison.
int32_t MatchLength(const unsigned char* a, const unsigned char* b, int32_t known, int32_t limit);

}  // namespace lumdelta
