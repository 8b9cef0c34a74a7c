#include "index.h"

#include <divsufsort.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "costs.h"
#include "frame.h"
#include "memory.h"
#include "match.h"
#include "signals.h"

namespace lumdelta {

namespace {

constexpr int64_t BucketCount = 65536;

// T of an empty old file with no patch bytes behind it.
const unsigned char Zeros[8] = {};

template <typename T>
void Release(T*& p) {
  free(p);
  p = nullptr;
}

// The q bytes at p as a number, first byte lowest, and its hash.
uint64_t GramHash(uint64_t v, int32_t q) {
  if (q < 8) v &= (uint64_t(1) << (8 * q)) - 1;
  return (v + uint64_t(q)) * 0x9E3779B97F4A7C15ull;
}

uint64_t GramHash(const unsigned char* p, int32_t q) {
  uint64_t v = 0;
  for (int32_t k = 0; k < q; k++) v |= uint64_t(p[k]) << (8 * k);
  return GramHash(v, q);
}

// The filter word of a q-gram: its hash's bits 20..51 scaled to the words.
inline uint64_t FilterWord(const SearchIndex& ix, uint64_t h) {
  return (((h >> 20) & 0xFFFFFFFFu) * ix.filterwords) >> 32;
}

// Two bits of one 64-bit word per q-gram.
inline uint64_t GramBits(uint64_t h) { return (uint64_t(1) << ((h >> 52) & 63)) | (uint64_t(1) << ((h >> 58) & 63)); }

bool BuildFilter(SearchIndex& ix, int32_t q) {
  uint64_t* bits = static_cast<uint64_t*>(lum::lumalloclarge(size_t(ix.filterwords) * sizeof(uint64_t), true));
  if (bits == nullptr) return false;
  // The text is followed by 8 zero bytes, so every q-gram loads as 8 bytes.
  const auto file = [&](int64_t from, int64_t to) {
    for (int64_t i = from; i + q <= to; i++) {
      const uint64_t h = GramHash(Load8(ix.text + i), q);
      bits[FilterWord(ix, h)] |= GramBits(h);
    }
  };
  file(0, ix.oldlength);
  file(ix.oldlength, ix.patchend);
  ix.filter[q] = bits;
  return true;
}

constexpr int64_t KeyEvery = 16;

// The eight bytes at p as a number, the first byte highest, so that keys
// compare as the suffixes do. Load8 puts the first byte lowest on every host.
inline uint64_t BigEndian8(const unsigned char* p) { return __builtin_bswap64(Load8(p)); }

constexpr int64_t Block = 256;
constexpr int64_t Block2 = 65536;

// The least lcp of each block of ranks, as the LCP array stores it.
template <typename Lcp>
void BuildLcpMinima(SearchIndex& ix, const Lcp* lcp) {
  const int64_t n = ix.length;
  for (int64_t b = 0; b * Block < n; b++)
    ix.lcpmin[b] = *std::min_element(lcp + b * Block, lcp + std::min(n, (b + 1) * Block));
  for (int64_t b = 0; b * Block2 < n; b++)
    ix.lcpmin2[b] = *std::min_element(ix.lcpmin + b * (Block2 / Block),
                                      ix.lcpmin + std::min((n + Block - 1) / Block, (b + 1) * (Block2 / Block)));
}

bool AllocateLcpMinima(SearchIndex& ix) {
  ix.lcpmin = static_cast<int32_t*>(lum::lumalloc(size_t(ix.length / Block + 1) * sizeof(int32_t)));
  ix.lcpmin2 = static_cast<int32_t*>(lum::lumalloc(size_t(ix.length / Block2 + 1) * sizeof(int32_t)));
  return ix.lcpmin != nullptr && ix.lcpmin2 != nullptr;
}

// The permuted LCP (text order), PLCP, in about 1.33 bytes per position:
// blocks of 24 positions, each with PLCP at its first position and, per
// position k of the block, PLCP + k less that, which is never negative
// (PLCP falls by at most one from a position to the next). Where that takes
// more than a byte, the block keeps its 24 values whole in a side array.
// PLCP + position never falls and stays at most n; such a block holds a rise
// of it by more than 255, so the side array needs room for n / 256 blocks.
class PackedPlcp {
 public:
  static constexpr int64_t Block = 24;

  bool Allocate(int64_t n) {
    blocks_ = static_cast<Record*>(lum::lumalloclarge(size_t(n / Block + 1) * sizeof(Record), false));
    whole_ = static_cast<int32_t*>(lum::lumalloclarge(size_t(n / 256 + 1) * Block * sizeof(int32_t), false));
    return blocks_ != nullptr && whole_ != nullptr;
  }
  ~PackedPlcp() {
    free(blocks_);
    free(whole_);
  }
  // Values come in order, i = 0, 1, ...; Finish after the last.
  void Add(int64_t i, int32_t plcp) {
    pending_[i % Block] = plcp;
    if (i % Block == Block - 1) Put(i / Block, Block);
  }
  void Finish(int64_t n) {
    if (n % Block != 0) Put(n / Block, n % Block);
  }
  void Fetch(int64_t i) const { __builtin_prefetch(&blocks_[i / Block]); }
  int32_t Get(int64_t i) const {
    const Record& b = blocks_[i / Block];
    const int64_t k = i % Block;
    return b.whole == Narrow ? int32_t(b.first + b.offset[k] - k) : whole_[b.whole * Block + k];
  }

 private:
  static constexpr uint32_t Narrow = ~uint32_t(0);
  struct Record {
    int32_t first;
    uint32_t whole;  // block number in the side array, or Narrow
    uint8_t offset[Block];
  };
  static_assert(sizeof(Record) == 32, "one record in half a cache line");

  void Put(int64_t block, int64_t count) {
    Record& b = blocks_[block];
    b.first = pending_[0];
    b.whole = Narrow;
    for (int64_t k = 0; k < count; k++) {
      const int64_t offset = int64_t(pending_[k]) - b.first + k;
      if (offset > 255) b.whole = wholeblocks_;
      b.offset[k] = uint8_t(offset);
    }
    if (b.whole != Narrow) memcpy(&whole_[wholeblocks_++ * Block], pending_, size_t(count) * sizeof(int32_t));
  }

  Record* blocks_ = nullptr;
  int32_t* whole_ = nullptr;
  uint32_t wholeblocks_ = 0;
  int32_t pending_[Block] = {};
};

// Bytes compared per byte of T up to which the LCP array is measured pair
// by pair (see BuildLcp).
constexpr int64_t DirectLcpBudget = 64;

// Texts up to this many bytes have their LCP array measured pair by pair
// where the sample allows. Larger ones keep the text-order pass: its working
// memory, free again once the array is built, is what lets the passes that
// follow have their tables under a tight limit, where an index measured pair
// by pair would fit and leave them none.
constexpr int64_t DirectLcpBelow = int64_t(4) << 20;

// Common prefixes sampled at every this many ranks, to tell whether measuring
// pair by pair is likely to stay within its budget.
constexpr int64_t LcpSampleEvery = 1024;

// The LCP array measured pair by pair in rank order, into ix.lcp: one look far
// into the text per rank (asked for ahead) and the bytes compared a word at a
// time. False once the bytes compared pass `budget`.
bool MeasureLcpDirectly(SearchIndex& ix, int64_t budget) {
  const int64_t n = ix.length;
  int32_t* lcp = ix.lcp;
  lcp[0] = 0;
  int64_t compared = 0;
  constexpr int64_t Ahead = 16;  // the suffixes' bytes lie far apart: asked for well before
  for (int64_t r = 1; r < n; r++) {
    if (r + Ahead < n) __builtin_prefetch(ix.text + ix.sa[r + Ahead]);
    const int64_t a = ix.sa[r - 1], b = ix.sa[r];
    // Measured no further than the budget's end: a pair that reaches it ends the work.
    const int64_t left = budget - compared;
    const int64_t limit = n - std::max(a, b);
    const int32_t l = MatchLength(ix.text + a, ix.text + b, 0, int32_t(std::min(limit, left + 1)));
    if (l > left) return false;
    lcp[r] = l;
    compared += l;
  }
  return true;
}

// Whether a sample of the common prefixes says that measuring them all pair
// by pair stays within DirectLcpBudget.
bool DirectLcpLikely(const SearchIndex& ix) {
  const int64_t n = ix.length;
  // The budget, in sampled bytes.
  const int64_t most = DirectLcpBudget * n / LcpSampleEvery;
  int64_t sampled = 0;
  for (int64_t r = LcpSampleEvery; r < n; r += LcpSampleEvery) {
    const int64_t a = ix.sa[r - 1], b = ix.sa[r];
    const int64_t limit = std::min(n - std::max(a, b), most - sampled + 1);
    sampled += MatchLength(ix.text + a, ix.text + b, 0, int32_t(limit));
    if (sampled > most) return false;
  }
  return true;
}

// The full form's LCP array. In a small text whose common prefixes are
// short, as in most files, measuring each pair directly is fastest: it reads
// the suffix array in order and needs no memory beyond the array (though the
// room for more must be free, see below). Where long repeats make it
// compare too many bytes (the sample says so, or its budget runs out), the
// permuted form's single pass does it in linear time: each suffix shares at
// least one byte less with its predecessor than the suffix one position
// earlier did. That pass needs, per text position, the position of the suffix
// sorted just below (4 bytes each); the permuted form it makes is packed, so
// that the array of predecessors and the LCP array never stand side by side.
bool BuildLcp(SearchIndex& ix) {
  const int64_t n = ix.length;
  if (!AllocateLcpMinima(ix)) return false;
  if (n > 0 && n < DirectLcpBelow && DirectLcpLikely(ix)) {
    ix.lcp = static_cast<int32_t*>(lum::lumalloclarge(size_t(n) * sizeof(int32_t) + 1, false));
    if (ix.lcp == nullptr) return false;
    // Beside the array, the room that the text-order pass would take must be
    // free: the passes that ask the index need about as much for their
    // tables, and where it cannot be had the lists serve better than an
    // index that leaves them none.
    PackedPlcp room;
    void* below = lum::lumalloclarge(size_t(n) * sizeof(int32_t), false);
    const bool roomy = below != nullptr && room.Allocate(n);
    free(below);
    if (!roomy) return false;
    if (MeasureLcpDirectly(ix, DirectLcpBudget * n)) {
      BuildLcpMinima(ix, ix.lcp);
      return true;
    }
    Release(ix.lcp);
  }
  PackedPlcp packed;
  if (n > 0) {
    int32_t* below = static_cast<int32_t*>(lum::lumalloclarge(size_t(n) * sizeof(int32_t), false));
    if (below == nullptr || !packed.Allocate(n)) {
      free(below);
      return false;
    }
    below[ix.sa[0]] = -1;
    for (int64_t r = 1; r < n; r++) below[ix.sa[r]] = ix.sa[r - 1];
    int64_t l = 0;
    constexpr int64_t Ahead = 16;  // the predecessors' bytes lie far apart: asked for well before
    for (int64_t i = 0; i < n; i++) {
      if (i + Ahead < n && below[i + Ahead] >= 0) __builtin_prefetch(ix.text + below[i + Ahead]);
      const int64_t j = below[i];
      if (j < 0) {
        l = 0;
      } else {
        while (i + l < n && j + l < n && ix.text[i + l] == ix.text[j + l]) l++;
      }
      packed.Add(i, int32_t(l));
      if (l > 0) l--;
    }
    packed.Finish(n);
    free(below);
  }
  ix.lcp = static_cast<int32_t*>(lum::lumalloclarge(size_t(n) * sizeof(int32_t) + 1, false));
  if (ix.lcp == nullptr) return false;
  constexpr int64_t Ahead = 32;  // reads from far apart, asked for well before
  for (int64_t r = 0; r < n; r++) {
    if (r + Ahead < n) packed.Fetch(ix.sa[r + Ahead]);
    ix.lcp[r] = packed.Get(ix.sa[r]);
  }
  BuildLcpMinima(ix, ix.lcp);
  return true;
}

// The compact form's LCP bytes, measured pair by pair up to ShortLcpMax: no
// memory beyond the array itself.
bool BuildShortLcp(SearchIndex& ix) {
  const int64_t n = ix.length;
  ix.shortlcp = static_cast<uint8_t*>(lum::lumalloclarge(size_t(n) + 1, false));
  if (!AllocateLcpMinima(ix) || ix.shortlcp == nullptr) return false;
  if (n == 0) return true;
  ix.shortlcp[0] = 0;
  for (int64_t r = 1; r < n; r++) {
    const int64_t a = ix.sa[r - 1], b = ix.sa[r];
    const int64_t limit = std::min<int64_t>({ShortLcpMax, n - a, n - b});
    ix.shortlcp[r] = uint8_t(MatchLength(ix.text + a, ix.text + b, 0, int32_t(limit)));
  }
  BuildLcpMinima(ix, ix.shortlcp);
  return true;
}

// Whether the suffixes at ranks a and b share at least l bytes of T.
bool Share(const SearchIndex& ix, int64_t a, int64_t b, int32_t l) {
  const int64_t i = ix.sa[a], j = ix.sa[b];
  if (ix.length - i < l || ix.length - j < l) return false;
  return MatchLength(ix.text + i, ix.text + j, 0, l) >= l;
}

// The compact form's way to the end of a run for l above what its bytes
// hold: the farthest rank from r in direction `step` (-1 or +1) whose suffix
// shares l bytes with the one at r, found by probing at doubling distances
// and then halving, each probe a comparison of up to l bytes. Sorted
// suffixes share with r less and less the farther they lie.
int64_t RunBoundary(const SearchIndex& ix, int64_t r, int32_t l, int64_t step) {
  const auto inside = [&](int64_t k) { return k >= 0 && k < ix.length; };
  int64_t good = r, distance = 1;
  while (inside(r + step * distance) && Share(ix, r, r + step * distance, l)) {
    good = r + step * distance;
    distance *= 2;
  }
  int64_t bad = std::clamp<int64_t>(r + step * distance, -1, ix.length);
  while ((bad - good) * step > 1) {
    const int64_t mid = good + (bad - good) / 2;
    if (Share(ix, r, mid, l))
      good = mid;
    else
      bad = mid;
  }
  return good;
}

// The lowest rank r' <= r such that lcp[r'+1 .. r] are all at least l: the
// start of the run of suffixes at and below r that share l bytes with the one
// at r. A block is passed over when its least lcp as stored is at least l,
// which in the compact form (stored values cut at ShortLcpMax) holds only
// when they are.
int64_t RunStart(const SearchIndex& ix, int64_t r, int32_t l, LongLcps* known) {
  if (ix.shortlcp != nullptr && l > ShortLcpMax) return RunBoundary(ix, r, l, -1);
  int64_t k = r;  // lcp[k] is the next to test
  while (k > 0) {
    if (k % Block2 == Block2 - 1 && ix.lcpmin2[k / Block2] >= l) {
      k -= Block2;
      continue;
    }
    if (k % Block == Block - 1 && ix.lcpmin[k / Block] >= l) {
      k -= Block;
      continue;
    }
    if (LcpUpTo(ix, k, l, known) < l) return k;
    k--;
  }
  return 0;
}

// The highest rank r' >= r such that lcp[r+1 .. r'] are all at least l.
int64_t RunEnd(const SearchIndex& ix, int64_t r, int32_t l, LongLcps* known) {
  if (ix.shortlcp != nullptr && l > ShortLcpMax) return RunBoundary(ix, r, l, 1);
  int64_t k = r + 1;  // lcp[k] is the next to test
  while (k < ix.length) {
    if (k % Block2 == 0 && k + Block2 <= ix.length && ix.lcpmin2[k / Block2] >= l) {
      k += Block2;
      continue;
    }
    if (k % Block == 0 && k + Block <= ix.length && ix.lcpmin[k / Block] >= l) {
      k += Block;
      continue;
    }
    if (LcpUpTo(ix, k, l, known) < l) return k - 1;
    k++;
  }
  return ix.length - 1;
}

int32_t BitsFor(int64_t n) {
  int32_t bits = 1;
  while (bits < 62 && (int64_t(1) << bits) < n) bits++;
  return bits;
}

}  // namespace

SearchIndex::~SearchIndex() { ReleaseSearchIndex(*this); }

int64_t IndexMemory(IndexForm form, int64_t n) {
  // Full: text and suffix array; the wavelet matrix with its 4.5n of working
  // arrays while it is built; LCP and its permuted form while it is built,
  // keys; then q-gram filters (measured: about 15n at the peak with one
  // filter, about 20n when the wavelet matrix is built beside the LCP array;
  // 23n is kept as the bound). Compact: text, suffix array, LCP bytes, keys.
  constexpr int64_t Fixed = int64_t(1) << 20;
  return form == IndexForm::Full ? 23 * n + Fixed : (13 * n) / 2 + n / 32 + Fixed;
}

IndexForm FittingIndexForm(int64_t n, int64_t budget) {
  if (budget == 0) budget = lum::AvailableMemory();
  return budget < 0 || IndexMemory(IndexForm::Full, n) <= budget ? IndexForm::Full : IndexForm::Compact;
}

int32_t ShortLcpUpTo(const SearchIndex& ix, int64_t r, int32_t cap, LongLcps* known) {
  const int32_t stored = ix.shortlcp[r];
  if (stored < ShortLcpMax || cap <= ShortLcpMax) return std::min(stored, cap);
  // ShortLcpMax or more: measured on from there, or from as far as it was.
  int32_t from = ShortLcpMax;
  if (known != nullptr && known->slots == nullptr) {
    // Without the memory for the table, each is measured when asked.
    known->slots = static_cast<LongLcps::Known*>(malloc(sizeof(LongLcps::Known) * LongLcps::Slots));
    if (known->slots != nullptr)
      for (int64_t k = 0; k < LongLcps::Slots; k++) known->slots[k] = LongLcps::Known{-1, 0, false};
  }
  LongLcps::Known* slot =
      known != nullptr && known->slots != nullptr ? &known->slots[r % LongLcps::Slots] : nullptr;
  if (slot != nullptr && slot->rank == r) {
    if (slot->exact || slot->length >= cap) return std::min(slot->length, cap);
    from = slot->length;
  }
  const int64_t a = ix.sa[r - 1], b = ix.sa[r];
  const int64_t limit = std::min<int64_t>({cap, ix.length - a, ix.length - b});
  const int32_t length = MatchLength(ix.text + a, ix.text + b, from, int32_t(limit));
  // Short of the cap, the suffixes differ there or T ends: that is all of it.
  if (slot != nullptr) *slot = LongLcps::Known{r, length, length < cap};
  return length;
}

namespace {

bool BuildMatrix(SearchIndex& ix) {
  return BuildWavelet(ix.wavelet, reinterpret_cast<const uint32_t*>(ix.sa), ix.length, BitsFor(ix.length));
}

// Builds the wavelet matrix on this thread: state 1, or 0 to try again on
// first use.
void BuildWaveletNow(SearchIndex& ix) { ix.waveletstate.store(BuildMatrix(ix) ? 1 : 0, std::memory_order_release); }

// Starts building the wavelet matrix on a thread of its own (state 3); false,
// with the state at 0, when no thread can be had. The thread sets 1 when the
// matrix is built, else 0 (a question that needs it tries again) or, when it
// was asked for on demand, 2 (the questions go on scanning). Interruptions
// are held back on it: the handler runs on a thread of the run, never here.
bool StartWaveletBeside(SearchIndex& ix) {
  // A thread that failed is done with its work.
  if (ix.waveletbuilder.joinable()) ix.waveletbuilder.join();
  bool started = false;
  ix.waveletstate.store(3, std::memory_order_relaxed);
  lum::WithInterruptionsHeld([&] {
    try {
      ix.waveletbuilder = std::thread([&ix] {
        const bool built = BuildMatrix(ix);
        {
          std::lock_guard<std::mutex> lock(ix.lazy);
          const int failed = ix.matrixbuild == MatrixBuild::OnDemandBeside ? 2 : 0;
          ix.waveletstate.store(built ? 1 : failed, std::memory_order_release);
        }
        ix.waveletdone.notify_all();
      });
      started = true;
    } catch (const std::exception&) {
      ix.waveletstate.store(0, std::memory_order_relaxed);
    }
  });
  return started;
}

}  // namespace

bool BuildSearchIndex(SearchIndex& ix, const Image& oldfile, const Image& patchfile, bool withpatch,
                      IndexForm form, MatrixBuild matrix) {
  ReleaseSearchIndex(ix);
  ix.form = form;
  ix.matrixbuild = matrix;
  const int64_t patchbytes =
      withpatch && patchfile.length > lum::PatchHeaderSize ? int64_t(patchfile.length) - lum::PatchHeaderSize : 0;
  const int64_t n = int64_t(oldfile.length) + patchbytes;
  // 32-bit ranks, and sizes that cannot wrap where size_t is 32 bits wide.
  if (n > INT32_MAX - 1 || uint64_t(n) > uint64_t(SIZE_MAX) / 8) return false;
  ix.length = n;
  ix.oldlength = oldfile.length;
  // Patch bytes are sources only as long as their source position stays below 2^31 - 1.
  ix.patchend = std::min<int64_t>(n, lum::MaxFileLength - lum::PatchHeaderSize);
  // The old file's image is T, zeros behind it included, unless patch bytes follow.
  if (patchbytes > 0) {
    ix.owntext = static_cast<unsigned char*>(lum::lumalloclarge(size_t(n) + 8, false));
    if (ix.owntext != nullptr) {
      if (oldfile.length > 0) memcpy(ix.owntext, oldfile.bytes, size_t(oldfile.length));
      memcpy(ix.owntext + oldfile.length, patchfile.bytes + lum::PatchHeaderSize, size_t(patchbytes));
      memset(ix.owntext + n, 0, 8);
    }
    ix.text = ix.owntext;
  } else {
    ix.text = oldfile.bytes != nullptr ? oldfile.bytes : Zeros;
  }
  ix.sa = static_cast<int32_t*>(lum::lumalloclarge(size_t(n) * sizeof(int32_t) + 1, false));
  ix.bucket = static_cast<int64_t*>(lum::lumcalloc(size_t(BucketCount + 1) * sizeof(int64_t)));
  if (ix.text == nullptr || ix.sa == nullptr || ix.bucket == nullptr) {
    ReleaseSearchIndex(ix);
    return false;
  }
  if (n > 0 && divsufsort(ix.text, reinterpret_cast<saidx_t*>(ix.sa), saidx_t(n)) != 0) {
    ReleaseSearchIndex(ix);
    return false;
  }

  // The full form's wavelet matrix as `matrix` says. Without the memory for
  // it then, the first question that needs it tries again.
  bool lcpbuilt;
  if (form == IndexForm::Full) {
    if (matrix == MatrixBuild::First || (matrix == MatrixBuild::Beside && !StartWaveletBeside(ix))) BuildWaveletNow(ix);
    lcpbuilt = BuildLcp(ix);
    // Built beside, the matrix is done before the passes begin: its working
    // arrays would otherwise stand beside their tables, and a run that has
    // room for one at a time would fail.
    if (matrix == MatrixBuild::Beside && ix.waveletbuilder.joinable()) ix.waveletbuilder.join();
  } else {
    lcpbuilt = BuildShortLcp(ix);
  }
  if (!lcpbuilt) {
    ReleaseSearchIndex(ix);
    return false;
  }

  // Every 16th suffix's first 8 bytes as a number that orders as the suffixes
  // do (the zeros behind the text stand for its end, which sorts lowest).
  ix.keys = static_cast<uint64_t*>(lum::lumalloclarge(size_t(n / KeyEvery + 1) * sizeof(uint64_t), false));
  if (ix.keys == nullptr) {
    ReleaseSearchIndex(ix);
    return false;
  }
  for (int64_t r = 0; r < n; r += KeyEvery) ix.keys[r / KeyEvery] = BigEndian8(ix.text + ix.sa[r]);

  // bucket[k] = suffixes whose first two bytes are below k. The one-byte suffix
  // at the end of T sorts before every two-byte suffix with its first byte.
  for (int64_t i = 0; i + 1 < n; i++) ix.bucket[(unsigned(ix.text[i]) << 8 | ix.text[i + 1]) + 1]++;
  if (n > 0) ix.bucket[unsigned(ix.text[n - 1]) << 8]++;
  for (int64_t k = 1; k <= BucketCount; k++) ix.bucket[k] += ix.bucket[k - 1];

  ix.filterwords = uint64_t(std::max<int64_t>(1, (n + 7) / 8));
  // The compact form scans intervals and looks every question up.
  if (form == IndexForm::Compact) {
    ix.waveletstate = 2;
    for (auto& state : ix.filterstate) state = 2;
  }
  ix.built = true;
  return true;
}

void ReleaseSearchIndex(SearchIndex& ix) {
  // A matrix built beside reads the suffix array until it is done.
  if (ix.waveletbuilder.joinable()) ix.waveletbuilder.join();
  Release(ix.owntext);
  ix.text = nullptr;
  Release(ix.sa);
  Release(ix.lcp);
  Release(ix.shortlcp);
  Release(ix.lcpmin);
  Release(ix.lcpmin2);
  Release(ix.bucket);
  Release(ix.keys);
  ReleaseWavelet(ix.wavelet);
  for (auto& f : ix.filter) Release(f);
  ix.length = ix.oldlength = ix.patchend = 0;
  ix.filterwords = 0;
  ix.waveletstate = 0;
  ix.matrixbuild = MatrixBuild::First;
  ix.scannedranks = 0;
  for (auto& s : ix.filterstate) s = 0;
  ix.built = false;
}

int32_t CommonPrefix(const SearchIndex& ix, int64_t i, const unsigned char* pattern, int32_t length, int32_t known) {
  const int32_t limit = int32_t(std::min<int64_t>(length, ix.length - i));
  return MatchLength(ix.text + i, pattern, std::min(known, limit), limit);
}

Located Locate(const SearchIndex& ix, const unsigned char* pattern, int32_t length) {
  int64_t lo = 0, hi = ix.length;
  int32_t known = 0;
  if (length >= 2) {
    const unsigned key = unsigned(pattern[0]) << 8 | pattern[1];
    lo = ix.bucket[key];
    hi = ix.bucket[key + 1];
    // The one-byte suffix at the end of T sorts at the end of the range of the
    // key just below its byte followed by 0: it shares nothing with the key.
    if (ix.length > 0 && ix.text[ix.length - 1] != 0 && key + 1 == unsigned(ix.text[ix.length - 1]) << 8) hi--;
    known = 2;
  }
  // Narrow by the sampled keys: a sample whose key is below the pattern's
  // first 8 bytes (zeros where the pattern ends) sorts below the pattern, one
  // whose key is above sorts above it.
  if (length >= 1 && hi - lo > 2 * KeyEvery) {
    uint64_t want = 0;
    for (int k = 0; k < 8 && k < length; k++) want |= uint64_t(pattern[k]) << (56 - 8 * k);
    int64_t a = (lo + KeyEvery - 1) / KeyEvery, b = (hi - 1) / KeyEvery + 1;  // samples in [lo, hi)
    int64_t first = a, last = b;  // first key >= want; first key > want
    for (int64_t x = a, y = b; x < y;) {
      const int64_t m = x + (y - x) / 2;
      if (ix.keys[m] < want) x = m + 1; else y = m;
      first = x;
    }
    for (int64_t x = first, y = b; x < y;) {
      const int64_t m = x + (y - x) / 2;
      if (ix.keys[m] <= want) x = m + 1; else y = m;
      last = x;
    }
    if (first > a) lo = std::max(lo, (first - 1) * KeyEvery + 1);
    if (last < b) hi = std::min(hi, last * KeyEvery);
  }
  // Every suffix in [lo, hi) shares min(lcplo, lcphi) bytes with the pattern:
  // the suffixes around it do, and the array is sorted. A probe gives the
  // exact common prefix with the suffix just below or at the location.
  int32_t lcplo = known, lcphi = known;
  bool exactlo = false, exacthi = false;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    const int64_t i = ix.sa[mid];
    const int32_t lcp = CommonPrefix(ix, i, pattern, length, std::min(lcplo, lcphi));
    // A suffix that holds the whole pattern sorts at or above it; one that ends
    // within it sorts below.
    const bool below = lcp < length && (i + lcp == ix.length || ix.text[i + lcp] < pattern[lcp]);
    if (below) {
      lo = mid + 1;
      lcplo = lcp;
      exactlo = true;
    } else {
      hi = mid;
      lcphi = lcp;
      exacthi = true;
    }
  }
  Located at{lo, 0, 0};
  if (lo > 0) at.below = exactlo ? lcplo : CommonPrefix(ix, ix.sa[lo - 1], pattern, length, 0);
  if (lo < ix.length) at.at = exacthi ? lcphi : CommonPrefix(ix, ix.sa[lo], pattern, length, 0);
  return at;
}

void SharedInterval(const SearchIndex& ix, const Located& at, int32_t l, int64_t* from, int64_t* to,
                    LongLcps* known) {
  // The suffixes sharing l bytes with the pattern are those sharing l bytes
  // with the neighbour below the location (when it does), those sharing l
  // bytes with the neighbour at it (when it does), and nothing between.
  *from = at.below >= l ? RunStart(ix, at.rank - 1, l, known) : at.rank;
  *to = at.at >= l ? RunEnd(ix, at.rank, l, known) + 1 : at.rank;
}

bool MayOccur(SearchIndex& ix, const unsigned char* pattern, int32_t q) {
  if (ix.filterstate[q].load(std::memory_order_acquire) == 0) {
    std::lock_guard<std::mutex> lock(ix.lazy);
    if (ix.filterstate[q].load(std::memory_order_relaxed) == 0)
      ix.filterstate[q].store(BuildFilter(ix, q) ? 1 : 2, std::memory_order_release);
  }
  if (ix.filterstate[q].load(std::memory_order_acquire) != 1) return true;
  const uint64_t h = GramHash(pattern, q);
  const uint64_t bits = GramBits(h);
  return (ix.filter[q][FilterWord(ix, h)] & bits) == bits;
}

namespace {

// The first position p of [begin, end) whose q-gram hash h passes `holds`,
// with `word(h)` the word it looks at. The words of the positions a little
// further on are fetched ahead: filters do not stay in the nearest caches.
template <typename WordOf, typename Holds>
int64_t FirstHeld(const unsigned char* text, int64_t begin, int64_t end, int32_t q, WordOf word, Holds holds) {
  constexpr int64_t Ahead = 16;
  uint64_t hashes[Ahead];
  for (int64_t k = 0; k < Ahead && begin + k < end; k++) {
    hashes[k] = GramHash(Load8(text + begin + k), q);
    __builtin_prefetch(word(hashes[k]));
  }
  int64_t p = begin;
  for (; p < end; p++) {
    uint64_t& ring = hashes[(p - begin) % Ahead];
    const uint64_t h = ring;
    if (p + Ahead < end) {
      ring = GramHash(Load8(text + p + Ahead), q);
      __builtin_prefetch(word(ring));
    }
    if (holds(h)) break;
  }
  return p;
}

}  // namespace

int64_t FirstMayOccur(SearchIndex& ix, const unsigned char* text, int64_t begin, int64_t end, int32_t q) {
  if (ix.filterstate[q].load(std::memory_order_acquire) != 1) return begin;
  const uint64_t* filter = ix.filter[q];
  const auto word = [&](uint64_t h) { return &filter[FilterWord(ix, h)]; };
  return FirstHeld(text, begin, end, q, word, [&](uint64_t h) { return (*word(h) & GramBits(h)) == GramBits(h); });
}

namespace {

// Whether an interval of k ranks (more than the scan limit) is asked of the
// wavelet matrix, which is waited for or built first where it must be.
bool AskMatrix(SearchIndex& ix, int64_t scanbudget, int64_t k) {
  const int state = ix.waveletstate.load(std::memory_order_acquire);
  if (state == 1) return true;
  if (state == 2) return false;
  const MatrixBuild build = ix.matrixbuild;
  if (build == MatrixBuild::OnDemand || build == MatrixBuild::OnDemandBeside) {
    if (state == 3) return false;  // scanned while the matrix is built beside
    if (ix.scannedranks.fetch_add(k, std::memory_order_relaxed) + k <= scanbudget * ix.length) return false;
    if (build == MatrixBuild::OnDemandBeside) {
      std::lock_guard<std::mutex> lock(ix.lazy);
      const int now = ix.waveletstate.load(std::memory_order_relaxed);
      if (now == 3 || now == 2 || (now == 0 && StartWaveletBeside(ix))) return false;
      if (now == 1) return true;
    }
  }
  std::unique_lock<std::mutex> lock(ix.lazy);
  ix.waveletdone.wait(lock, [&ix] { return ix.waveletstate.load(std::memory_order_relaxed) != 3; });
  if (ix.waveletstate.load(std::memory_order_relaxed) == 0)
    ix.waveletstate.store(BuildMatrix(ix) ? 1 : 2, std::memory_order_release);
  return ix.waveletstate.load(std::memory_order_relaxed) == 1;
}

}  // namespace

int64_t LowestAtOrAfter(SearchIndex& ix, int64_t scanlimit, int64_t scanbudget, int64_t from, int64_t to, int64_t x) {
  if (to - from > scanlimit && AskMatrix(ix, scanbudget, to - from))
    return RangeNextValue(ix.wavelet, from, to, uint64_t(x));
  // Small intervals; large ones while the matrix waits to be built on demand
  // or when memory for it was short. T-indices fit 31 bits.
  if (x > INT32_MAX) return -1;
  const int32_t least = int32_t(std::max<int64_t>(x, 0));
  int32_t best = INT32_MAX;
  for (int64_t r = from; r < to; r++) {
    const int32_t i = ix.sa[r];
    best = std::min(best, i >= least ? i : INT32_MAX);
  }
  return best == INT32_MAX ? -1 : best;
}

}  // namespace lumdelta
