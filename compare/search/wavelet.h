// Wavelet matrix over a sequence of unsigned values below 2^bits: answers
// "the smallest value >= x among the entries i..j-1" in O(bits) steps, without
// looking at the entries one by one. The search index keeps one over its
// suffix array, so that "the lowest source position at or after x among the
// suffixes that share l bytes with the new file" costs the same whether the
// suffixes number ten or ten million.
//
// Layout: one bit vector per level (most significant bit first), each stored
// as 64-byte lines of a running count and 448 bits, so that a rank costs one
// cache line. Memory: about bits * 1.15 / 8 bytes per entry; building needs two
// more arrays of 2 bytes per entry for a moment.
#pragma once

#include <cstdint>
#include <cstddef>

namespace lumdelta {

struct RankLine {
  uint64_t before;    // ones in all earlier lines of this level
  uint64_t words[7];  // 448 bits
};

struct WaveletMatrix {
  int32_t bits = 0;        // levels; values are below 2^bits
  int64_t length = 0;      // entries
  RankLine* lines = nullptr;  // bits levels of linesperlevel lines each
  int64_t linesperlevel = 0;
  int64_t* zeros = nullptr;   // entries whose bit is 0, per level
};

// Builds the matrix over values[0..length) (each below 2^bits), which it leaves
// unchanged. Allocates through the program's allocator; false when memory is
// short (nothing is left allocated then).
bool BuildWavelet(WaveletMatrix& wm, const uint32_t* values, int64_t length, int32_t bits);

void ReleaseWavelet(WaveletMatrix& wm);

// The smallest value >= x among entries [from, to), or -1 when there is none.
int64_t RangeNextValue(const WaveletMatrix& wm, int64_t from, int64_t to, uint64_t x);

}  // namespace lumdelta
