#include "wavelet.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "frame.h"

// Bits are counted with the processor's population count where it has one.
// (Not in sanitizer builds: the resolver that picks the version would run
// before the sanitizer's runtime is ready.)
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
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
  // Up to four levels per pass over the entries. With b_j the bit of level
  // `level + j`, the order of level `level + j` is the current order sorted
  // (stably) by the number made of b_0 .. b_(j-1), b_(j-1) the highest: so an
  // entry's place at each of those levels is the next free place of its group.
  constexpr int PerPass = 4;
  const int64_t words = length / 64 + 1;
  uint64_t* flat = static_cast<uint64_t*>(lum::lumalloclarge(size_t(PerPass) * size_t(words) * sizeof(uint64_t), false));
  if (flat == nullptr) {
    free(current);
    free(next);
    ReleaseWavelet(wm);
    return false;
  }
  for (int32_t level = 0; level < bits; level += PerPass) {
    const int k = std::min<int>(PerPass, bits - level);
    // The group of v: its k bits below `bits - level`, b_0 (the highest) as bit 0.
    const int low = bits - level - k;
    unsigned reversed[1 << PerPass];
    for (unsigned x = 0; x < (1u << k); x++) {
      unsigned r = 0;
      for (int j = 0; j < k; j++) r |= ((x >> j) & 1u) << (k - 1 - j);
      reversed[x] = r;
    }
    const unsigned mask = (1u << k) - 1;
    const auto group = [&](uint32_t v) { return reversed[(v >> low) & mask]; };
    int64_t count[1 << PerPass] = {};
    for (int64_t i = 0; i < length; i++) count[group(current[i])]++;
    // Next free place of each group at each level: cursor[j][c] for the groups
    // c of the low j bits.
    int64_t cursor[PerPass + 1][1 << PerPass] = {};
    for (int j = 0; j <= k; j++) {
      int64_t start = 0;
      for (unsigned c = 0; c < (1u << j); c++) {
        cursor[j][c] = start;
        for (unsigned g = 0; g < (1u << k); g++)
          if ((g & ((1u << j) - 1)) == c) start += count[g];
      }
    }
    memset(flat, 0, size_t(k) * size_t(words) * sizeof(uint64_t));
    for (int64_t i = 0; i < length; i++) {
      const uint32_t v = current[i];
      const unsigned g = group(v);
      uint64_t* bitsof = flat;
      for (int j = 0; j < k; j++, bitsof += words) {
        const int64_t place = cursor[j][g & ((1u << j) - 1)]++;
        bitsof[place >> 6] |= uint64_t((g >> j) & 1u) << (place & 63);
      }
      next[cursor[k][g]++] = v;
    }
    for (int j = 0; j < k; j++) {
      RankLine* lines = wm.lines + int64_t(level + j) * wm.linesperlevel;
      uint64_t ones = 0;
      for (int64_t l = 0; l < wm.linesperlevel; l++) {
        lines[l].before = ones;
        for (int w = 0; w < 7; w++) {
          const int64_t index = l * 7 + w;
          const uint64_t word = index < words ? flat[j * words + index] : 0;
          lines[l].words[w] = word;
          ones += uint64_t(__builtin_popcountll(word));
        }
      }
      wm.zeros[level + j] = length - int64_t(ones);
    }
    std::swap(current, next);
  }
  free(flat);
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
