#include "wavelet.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "frame.h"

// Bits are counted with the processor's population count where it has one.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LUM_POPCOUNT_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define LUM_POPCOUNT_CLONES
#endif

namespace lumdelta {

namespace {

constexpr int64_t BitsPerLine = 448;

// Ones among the first i entries of level `level`.
inline int64_t Rank1(const WaveletMatrix& wm, int32_t level, int64_t i) {
  const RankLine& line = wm.lines[level * wm.linesperlevel + i / BitsPerLine];
  const int64_t offset = i % BitsPerLine;
  int64_t ones = int64_t(line.before);
  const int64_t whole = offset / 64;
  for (int64_t w = 0; w < whole; w++) ones += __builtin_popcountll(line.words[w]);
  const int64_t rest = offset % 64;
  if (rest != 0) ones += __builtin_popcountll(line.words[whole] & ((uint64_t(1) << rest) - 1));
  return ones;
}

}  // namespace

LUM_POPCOUNT_CLONES
bool BuildWavelet(WaveletMatrix& wm, const uint32_t* values, int64_t length, int32_t bits) {
  wm = WaveletMatrix{};
  if (uint64_t(length) > uint64_t(SIZE_MAX) / 8 / (bits > 0 ? uint64_t(bits) : 1)) return false;
  wm.bits = bits;
  wm.length = length;
  wm.linesperlevel = length / BitsPerLine + 1;
  const size_t levels = size_t(bits > 0 ? bits : 1);
  wm.lines = static_cast<RankLine*>(lum::lumalloclarge(levels * size_t(wm.linesperlevel) * sizeof(RankLine), true));
  wm.zeros = static_cast<int64_t*>(lum::lumcalloc(levels * sizeof(int64_t)));
  uint32_t* current = static_cast<uint32_t*>(lum::lumalloclarge(size_t(length) * sizeof(uint32_t) + 1, false));
  uint32_t* next = static_cast<uint32_t*>(lum::lumalloclarge(size_t(length) * sizeof(uint32_t) + 1, false));
  if (wm.lines == nullptr || wm.zeros == nullptr || current == nullptr || next == nullptr) {
    free(current);
    free(next);
    ReleaseWavelet(wm);
    return false;
  }
  if (length > 0) memcpy(current, values, size_t(length) * sizeof(uint32_t));
  for (int32_t level = 0; level < bits; level++) {
    const int shift = bits - 1 - level;
    RankLine* lines = wm.lines + int64_t(level) * wm.linesperlevel;
    // The level's bits, 448 to a line, with the ones before each line.
    uint64_t ones = 0;
    for (int64_t l = 0, i = 0; l < wm.linesperlevel; l++) {
      lines[l].before = ones;
      for (int w = 0; w < 7 && i < length; w++) {
        const int64_t end = std::min<int64_t>(i + 64, length);
        uint64_t word = 0;
        for (int b = 0; i < end; i++, b++) word |= uint64_t((current[i] >> shift) & 1) << b;
        lines[l].words[w] = word;
        ones += uint64_t(__builtin_popcountll(word));
      }
    }
    wm.zeros[level] = length - int64_t(ones);
    // Stable partition: entries with bit 0 first, then those with bit 1.
    int64_t z = 0, o = wm.zeros[level];
    for (int64_t i = 0; i < length; i++) {
      const uint32_t v = current[i];
      const int64_t bit = (v >> shift) & 1;
      next[bit ? o : z] = v;
      o += bit;
      z += 1 - bit;
    }
    std::swap(current, next);
  }
  free(current);
  free(next);
  return true;
}

void ReleaseWavelet(WaveletMatrix& wm) {
  free(wm.lines);
  free(wm.zeros);
  wm = WaveletMatrix{};
}

LUM_POPCOUNT_CLONES
int64_t RangeNextValue(const WaveletMatrix& wm, int64_t from, int64_t to, uint64_t x) {
  if (from >= to || wm.bits <= 0 || (wm.bits < 64 && (x >> wm.bits) != 0)) return -1;
  // Follow x's bits down. Wherever x has a 0 and the 1-side is not empty, that
  // side holds values above x; the deepest such place holds the smallest.
  int32_t altlevel = -1;
  int64_t altfrom = 0, altto = 0;
  uint64_t altprefix = 0;
  uint64_t prefix = 0;
  int64_t f = from, t = to;
  bool tight = true;
  for (int32_t level = 0; level < wm.bits; level++) {
    const int shift = wm.bits - 1 - level;
    const int64_t onesf = Rank1(wm, level, f), onest = Rank1(wm, level, t);
    if (((x >> shift) & 1) == 0) {
      if (onesf < onest) {
        altlevel = level;
        altfrom = wm.zeros[level] + onesf;
        altto = wm.zeros[level] + onest;
        altprefix = prefix | (uint64_t(1) << shift);
      }
      f -= onesf;
      t -= onest;
    } else {
      f = wm.zeros[level] + onesf;
      t = wm.zeros[level] + onest;
      prefix |= uint64_t(1) << shift;
    }
    if (f >= t) {
      tight = false;
      break;
    }
  }
  if (tight) return int64_t(x);
  if (altlevel < 0) return -1;
  // The smallest value under the chosen node: take the 0-side wherever it is not empty.
  prefix = altprefix;
  f = altfrom;
  t = altto;
  for (int32_t level = altlevel + 1; level < wm.bits; level++) {
    const int shift = wm.bits - 1 - level;
    const int64_t onesf = Rank1(wm, level, f), onest = Rank1(wm, level, t);
    if (t - onest > f - onesf) {
      f -= onesf;
      t -= onest;
    } else {
      f = wm.zeros[level] + onesf;
      t = wm.zeros[level] + onest;
      prefix |= uint64_t(1) << shift;
    }
  }
  return int64_t(prefix);
}

}  // namespace lumdelta
