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

namespace {

// The entries' order at the next levels holds only the bits below them, 16 at
// most once the first pass has placed the levels above.
constexpr int32_t LowBits = 16;
// Later passes place up to this many levels each.
constexpr int32_t PerPass = 4;

// Words of scratch memory a pass of k levels needs.
int64_t ScratchWords(int32_t k) { return (int64_t(1) << k) * 9 + 2; }

// Places levels [level, level + k) of the matrix: reads the entries in the
// order of level `level`, sets their bits at those levels, and writes their
// low `bits - level - k` bits in the order of level `level + k` to `next`
// (unless no level is left), using `flat` (k bits per entry) to gather each
// level's bits. With b_j the bit of level `level + j`, the order
// of level `level + j` is the order of level `level` sorted (stably) by the
// number made of b_0 .. b_(j-1), b_(j-1) the highest: so an entry's place at
// each of those levels is the next free place of its group there.
template <typename Value>
void PlaceLevels(WaveletMatrix& wm, const Value* current, uint16_t* next, uint64_t* flat, uint64_t* scratch,
                 int32_t level, int32_t k) {
  const int64_t length = wm.length;
  // The group of v: its k bits below `bits - level`, b_0 (the highest) as bit 0.
  const int32_t low = wm.bits - level - k;
  const uint32_t groups = uint32_t(1) << k, mask = groups - 1;
  // The scratch memory (ScratchWords(k)): per group its bits reversed, its
  // places and gathered bits at every level (level j's 2^j groups from entry
  // 2^j on), its first place and its gathered entries.
  uint32_t* reversed = reinterpret_cast<uint32_t*>(scratch);
  int64_t* cursor = reinterpret_cast<int64_t*>(scratch + groups / 2 + 1);
  uint64_t* gatheredbits = scratch + groups / 2 + 1 + 2 * uint64_t(groups);
  int64_t* firstplace = reinterpret_cast<int64_t*>(gatheredbits + groups);
  uint16_t* entries = reinterpret_cast<uint16_t*>(firstplace + groups);
  for (uint32_t x = 0; x < groups; x++) {
    uint32_t r = 0;
    for (int32_t j = 0; j < k; j++) r |= ((x >> j) & 1u) << (k - 1 - j);
    reversed[x] = r;
  }
  const auto group = [&](uint32_t v) { return reversed[(v >> low) & mask]; };
  // cursors[j] (for the 2^j groups of the low j bits of a group) starts as
  // the first place of each at level `level + j`: the entries of lower groups
  // come before it.
  int64_t* cursors[33] = {};
  for (int32_t j = 0; j <= k; j++) cursors[j] = cursor + (int64_t(1) << j);
  memset(cursors[k], 0, groups * sizeof(int64_t));
  for (int64_t i = 0; i < length; i++) cursors[k][group(current[i])]++;
  for (int32_t j = k - 1; j >= 0; j--)
    for (uint32_t c = 0; c < (uint32_t(1) << j); c++) cursors[j][c] = cursors[j + 1][c] + cursors[j + 1][c + (1u << j)];
  for (int32_t j = 0; j <= k; j++) {
    int64_t start = 0;
    for (uint32_t c = 0; c < (uint32_t(1) << j); c++) {
      const int64_t count = cursors[j][c];
      cursors[j][c] = start;
      start += count;
    }
  }
  // A first pass of many levels writes to thousands of places at once. So
  // each group gathers its next word of bits, and its next entries, close at
  // hand, and they go out when full (or at the end). Groups meet inside a
  // word, so words are added with "or"; the entries of a group go out only
  // from its own first place on.
  constexpr int64_t Gather = 16;
  const bool gather = k > PerPass;
  uint64_t* gathered[32] = {};
  for (int32_t j = 0; j < k; j++) gathered[j] = gatheredbits + (uint64_t(1) << j);
  if (gather) {
    memset(gatheredbits, 0, groups * sizeof(uint64_t));
    memcpy(firstplace, cursors[k], groups * sizeof(int64_t));
  }
  // The levels' bits go to plain bit vectors first, then into the lines.
  const int64_t words = length / 64 + 1;
  memset(flat, 0, size_t(k) * size_t(words) * sizeof(uint64_t));
  const uint32_t keep = (uint32_t(1) << low) - 1;
  const auto send = [&](uint32_t g, int64_t last) {  // g's gathered entries up to place `last`
    const int64_t from = std::max(firstplace[g], last - last % Gather);
    memcpy(next + from, entries + g * Gather + uint64_t(from % Gather), size_t(last + 1 - from) * sizeof(uint16_t));
  };
  if (!gather) {
    // Few groups: their places stay in the cache as they are.
    for (int64_t i = 0; i < length; i++) {
      const uint32_t v = current[i];
      const uint32_t g = group(v);
      uint64_t* bitsof = flat;
      for (int32_t j = 0; j < k; j++, bitsof += words) {
        const uint64_t place = uint64_t(cursors[j][g & ((uint32_t(1) << j) - 1)]++);
        bitsof[place >> 6] |= uint64_t((g >> j) & 1u) << (place & 63);
      }
      if (low > 0) next[cursors[k][g]++] = uint16_t(v & keep);
    }
  } else {
    for (int64_t i = 0; i < length; i++) {
      const uint32_t v = current[i];
      const uint32_t g = group(v);
      uint64_t* bitsof = flat;
      for (int32_t j = 0; j < k; j++, bitsof += words) {
        const uint32_t c = g & ((uint32_t(1) << j) - 1);
        const uint64_t place = uint64_t(cursors[j][c]++);
        uint64_t& word = gathered[j][c];
        word |= uint64_t((g >> j) & 1u) << (place & 63);
        if ((place & 63) == 63) {
          bitsof[place >> 6] |= word;
          word = 0;
        }
      }
      if (low > 0) {
        const int64_t place = cursors[k][g]++;
        entries[g * Gather + uint64_t(place % Gather)] = uint16_t(v & keep);
        if (place % Gather == Gather - 1) send(g, place);
      }
    }
    for (int32_t j = 0; j < k; j++)
      for (uint32_t c = 0; c < (uint32_t(1) << j); c++)
        if (gathered[j][c] != 0) flat[j * words + ((cursors[j][c] - 1) >> 6)] |= gathered[j][c];
    if (low > 0)
      for (uint32_t g = 0; g < groups; g++)
        if (cursors[k][g] > firstplace[g] && cursors[k][g] % Gather != 0) send(g, cursors[k][g] - 1);
  }
  for (int32_t j = 0; j < k; j++) {
    RankLine* lines = wm.lines + int64_t(level + j) * wm.linesperlevel;
    for (int64_t l = 0; l < wm.linesperlevel; l++)
      for (int w = 0; w < 7; w++) {
        const int64_t index = l * 7 + w;
        lines[l].words[w] = index < words ? flat[j * words + index] : 0;
      }
  }
}

}  // namespace

LUM_POPCOUNT_CLONES
bool BuildWavelet(WaveletMatrix& wm, const uint32_t* values, int64_t length, int32_t bits) {
  wm = WaveletMatrix{};
  if (bits < 0 || bits > 32 || uint64_t(length) > uint64_t(SIZE_MAX) / 8 / (bits > 0 ? uint64_t(bits) : 1))
    return false;
  wm.bits = bits;
  wm.length = length;
  wm.linesperlevel = length / BitsPerLine + 1;
  const size_t levels = size_t(bits > 0 ? bits : 1);
  wm.lines = static_cast<RankLine*>(lum::lumalloclarge(levels * size_t(wm.linesperlevel) * sizeof(RankLine), true));
  wm.zeros = static_cast<int64_t*>(lum::lumcalloc(levels * sizeof(int64_t)));
  // The first pass reads the values and places the levels above the low 16
  // bits (four at least), so that every later order fits two bytes an entry.
  // The working memory is two such arrays and the bit vectors of a pass.
  const int32_t first = std::min(bits, std::max(bits - LowBits, PerPass));
  const int64_t words = length / 64 + 1;
  const auto allocate = [](int64_t bytes) { return lum::lumalloclarge(size_t(bytes) + 1, false); };
  uint16_t* current = nullptr;
  uint16_t* next = bits > first ? static_cast<uint16_t*>(allocate(length * int64_t(sizeof(uint16_t)))) : nullptr;
  uint64_t* flat = static_cast<uint64_t*>(allocate(std::max(first, 1) * words * int64_t(sizeof(uint64_t))));
  uint64_t* scratch =
      static_cast<uint64_t*>(allocate(ScratchWords(std::max(first, PerPass)) * int64_t(sizeof(uint64_t))));
  bool ok = wm.lines != nullptr && wm.zeros != nullptr && flat != nullptr && scratch != nullptr &&
            (bits <= first || next != nullptr);
  if (ok && bits > 0) PlaceLevels(wm, values, next, flat, scratch, 0, first);
  if (ok && bits > first) {
    free(flat);
    flat = static_cast<uint64_t*>(allocate(std::min(PerPass, bits - first) * words * int64_t(sizeof(uint64_t))));
    current = static_cast<uint16_t*>(allocate(length * int64_t(sizeof(uint16_t))));
    ok = flat != nullptr && current != nullptr;
  }
  for (int32_t level = first; ok && level < bits; level += PerPass) {
    std::swap(current, next);
    PlaceLevels(wm, current, next, flat, scratch, level, std::min(PerPass, bits - level));
  }
  free(current);
  free(next);
  free(flat);
  free(scratch);
  if (!ok) {
    ReleaseWavelet(wm);
    return false;
  }
  // Each line's count of the ones before it, and each level's zeros.
  for (int32_t level = 0; level < bits; level++) {
    RankLine* lines = wm.lines + int64_t(level) * wm.linesperlevel;
    uint64_t ones = 0;
    for (int64_t l = 0; l < wm.linesperlevel; l++) {
      lines[l].before = ones;
      for (const uint64_t word : lines[l].words) ones += uint64_t(__builtin_popcountll(word));
    }
    wm.zeros[level] = length - int64_t(ones);
  }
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
