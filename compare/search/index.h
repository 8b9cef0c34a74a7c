// The search index: a suffix array over the sources a finder may copy from
// (the old file, then the existing patch file behind its 12 header bytes),
// built once per run from the file images and only read afterwards, by every
// pass of AUTO and AUTO DEEP alike.
//
// It answers the questions of the finders without walking position lists:
// where the new file's bytes from a position would sort among the sources'
// suffixes, which suffixes share at least l bytes with them (one interval of
// the suffix array), and the lowest source position in such an interval at or
// after a given one (a wavelet matrix over the array). A q-gram filter per
// threshold rejects at once most positions where no source holds the next q
// bytes.
//
// Text: T = old file bytes, then patch file bytes from offset 12 on. A suffix
// of T runs on across the end of its file, so a common prefix found in T is cut
// at the end of the file it starts in (`SourceEnd`). T-index i is source
// position i in the old file and i + 12 in the patch file.
//
// Two forms, which give the same answers:
// - Full, with n the bytes of T: n for the text, 4n for the suffix array,
//   about 3.6n for the wavelet matrix, 4n for the LCP array, n / 2 for
//   sampled keys, 512 KB of buckets; on first use n per q-gram filter.
//   Building needs about 4.5n more for a moment for the wavelet matrix, then
//   5.4n for the LCP array's text-order form (4n while it is computed, 1.4n
//   packed) and, once that is freed, 1.4n beside the LCP array.
// - Compact, for a process that cannot have that much: the text, the suffix
//   array, an LCP array of one byte per suffix (ShortLcpMax standing for that
//   much or more, the rest measured in the text when it matters) and the
//   sampled keys, about 6.5n; no wavelet matrix (intervals are scanned) and
//   no q-gram filters (every question is looked up). Slower where the sources
//   repeat themselves a lot.
// The driver chooses the form by what the process can have (preparesearch.h). When
// memory is short nothing is built, and the driver falls back to the position
// lists (lists.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "caches.h"
#include "format.h"
#include "sources.h"
#include "wavelet.h"

namespace lumdelta {

enum class IndexForm { Full, Compact };

// When the full form's wavelet matrix is built: before the LCP array (so that
// its working arrays never stand beside it); on a thread of its own beside
// the LCP array, done before the call returns; or only once scanning the large
// intervals in its place has cost a share of what building it would
// (LowestAtOrAfter), by the question that finds it so or, OnDemandBeside, on
// a thread of its own while the questions go on scanning.
enum class MatrixBuild { First, Beside, OnDemand, OnDemandBeside };

// The most bytes an index of `form` over n source bytes takes at any moment,
// lazily built parts included.
int64_t IndexMemory(IndexForm form, int64_t n);

// The full form when its memory for n source bytes fits `budget` bytes, else
// the compact one. A budget of 0 stands for what the process can still have
// (common/memory.h).
IndexForm FittingIndexForm(int64_t n, int64_t budget);

// The compact form's LCP bytes hold common prefixes up to this; the value
// itself stands for "this many or more".
constexpr int32_t ShortLcpMax = 255;

struct SearchIndex {
  bool built = false;
  IndexForm form = IndexForm::Full;
  // T, then 8 zero bytes: the old file's image itself when T is the old file
  // alone (it must outlive the index then), else `owntext`.
  const unsigned char* text = nullptr;
  unsigned char* owntext = nullptr;
  int64_t length = 0;             // n: bytes of T
  int64_t oldlength = 0;          // T-indices below this are old-file bytes
  int64_t patchend = 0;           // T-index end of the patch bytes that can be sources
  int32_t* sa = nullptr;          // suffix array of T
  // The common prefix of the suffixes at ranks r - 1 and r (0 for r = 0):
  // `lcp` in the full form, `shortlcp` (at most ShortLcpMax) in the compact
  // one. Read them through LcpUpTo.
  int32_t* lcp = nullptr;
  uint8_t* shortlcp = nullptr;
  int32_t* lcpmin = nullptr;      // least lcp (as stored) of each block of 256 ranks
  int32_t* lcpmin2 = nullptr;     // least lcp (as stored) of each block of 65536 ranks
  int64_t* bucket = nullptr;      // 65537 entries: first rank of each two-byte prefix
  uint64_t* keys = nullptr;       // the first 8 bytes, most significant first, of every 16th suffix
  // The wavelet matrix over sa is built as MatrixBuild says (on first use
  // when memory was short then), the filters on first use. Passes that run
  // side by side share them.
  std::mutex lazy;
  WaveletMatrix wavelet;
  // 0 not yet, 1 built, 2 no memory (intervals are scanned), 3 being built on
  // `waveletbuilder`, which sets 1 or 0 under `lazy` and tells `waveletdone`.
  std::atomic<int> waveletstate{0};
  MatrixBuild matrixbuild = MatrixBuild::First;
  std::atomic<int64_t> scannedranks{0};  // in large intervals, while the matrix waits to be built on demand
  std::thread waveletbuilder;
  std::condition_variable waveletdone;
  uint64_t* filter[9] = {};  // per q (3..8): bit filter of the q-grams that occur
  uint64_t filterwords = 0;  // 64-bit words of each filter: one per 8 source bytes
  std::atomic<int> filterstate[9] = {};  // 0 not yet, 1 built, 2 no memory

  SearchIndex() = default;
  SearchIndex(const SearchIndex&) = delete;
  SearchIndex& operator=(const SearchIndex&) = delete;
  ~SearchIndex();
};

// Builds the index in `form` over the old file and, when `withpatch`, the
// patch file behind its header (a patch file of 12 bytes or fewer adds
// nothing). False when memory is short or the sources are too large for
// 32-bit ranks (2^31 - 1 bytes together); nothing stays allocated then.
// `matrix` says when the full form's wavelet matrix is built. Built beside,
// its 4.5n of working memory stands beside the LCP array (for codings whose
// passes take more than that anyway); on demand beside, beside the passes'
// tables, while a question that needs it waits for it. The answers are the
// same whichever way.
bool BuildSearchIndex(SearchIndex& ix, const Image& oldfile, const Image& patchfile, bool withpatch,
                      IndexForm form = IndexForm::Full, MatrixBuild matrix = MatrixBuild::First);

// min(the common prefix of the suffixes at ranks r - 1 and r, cap), exactly,
// in either form; r >= 1. The compact form measures what its bytes do not
// hold, and keeps it in `known` when given (a pass's table, caches.h).
int32_t ShortLcpUpTo(const SearchIndex& ix, int64_t r, int32_t cap, LongLcps* known);
inline int32_t LcpUpTo(const SearchIndex& ix, int64_t r, int32_t cap, LongLcps* known = nullptr) {
  if (ix.lcp != nullptr) return ix.lcp[r] < cap ? ix.lcp[r] : cap;
  return ShortLcpUpTo(ix, r, cap, known);
}

void ReleaseSearchIndex(SearchIndex& ix);

// Source position of T-index i, and the end (exclusive T-index) of the file
// that i lies in, as far as its bytes can be sources.
inline int64_t SourcePosition(const SearchIndex& ix, int64_t i) {
  return i < ix.oldlength ? i : i + lum::PatchHeaderSize;
}
inline int64_t SourceEnd(const SearchIndex& ix, int64_t i) { return i < ix.oldlength ? ix.oldlength : ix.patchend; }

// Where `pattern` (of `length` bytes, compared in full) sorts among T's
// suffixes: `rank` is the number of suffixes below it; `below` and `at` are the
// common prefix lengths, at most `length`, with the suffixes at rank - 1 and at
// rank (0 where there is none).
struct Located {
  int64_t rank;
  int32_t below;
  int32_t at;
};
Located Locate(const SearchIndex& ix, const unsigned char* pattern, int32_t length);

// Common prefix length of `pattern` (of `length` bytes) and T's suffix at
// T-index i, counting `known` bytes as equal, in T (across file ends).
int32_t CommonPrefix(const SearchIndex& ix, int64_t i, const unsigned char* pattern, int32_t length, int32_t known);

// The ranks [*from, *to) of the suffixes that share at least `l` bytes with
// the pattern located at `at` (l <= the pattern's length).
void SharedInterval(const SearchIndex& ix, const Located& at, int32_t l, int64_t* from, int64_t* to,
                    LongLcps* known = nullptr);

// False only when no source holds `pattern`'s first q bytes (3 <= q <= 8) as
// whole bytes of one file; true may be wrong (about one time in twenty).
bool MayOccur(SearchIndex& ix, const unsigned char* pattern, int32_t q);

// The first position p of [begin, end) whose q bytes at text + p (eight
// readable from each) MayOccur may find: `begin` when the filter for q is not
// built yet.
int64_t FirstMayOccur(SearchIndex& ix, const unsigned char* text, int64_t begin, int64_t end, int32_t q);

// The lowest T-index >= x among the suffixes of ranks [from, to), or -1.
// Intervals of up to `scanlimit` ranks are scanned (Tuning), larger ones asked
// of the wavelet matrix: waited for while it is built beside; built on first
// use, or on demand once the large intervals scanned in its place add up to
// `scanbudget` ranks per byte of T; scanned when memory for it is short.
int64_t LowestAtOrAfter(SearchIndex& ix, int64_t scanlimit, int64_t scanbudget, int64_t from, int64_t to, int64_t x);

}  // namespace lumdelta
