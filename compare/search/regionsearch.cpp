#include "regionsearch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "costs.h"

namespace lumdelta {

namespace {

// The region: from Behind positions before the window's start (when built
// anew) to Ahead beyond its end, at most MostRing positions, which the ring
// keeps as the window moves on (the oldest are forgotten). Chains have two
// heads per position the ring holds, so that few positions of other bytes
// share one.
constexpr int64_t MostRing = int64_t(1) << 19;
constexpr int64_t Ahead = 0x8000;
constexpr int64_t Behind = 0x10000;
static_assert(Behind + Type3WindowWidth + Ahead <= MostRing, "a region built anew fits the ring");

// The chain of the first `key` bytes of v (Load8), of 2^bits chains.
inline uint32_t Hash(uint64_t v, int32_t key, int bits) {
  return uint32_t(((v << (64 - 8 * key)) * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

// Heads of the runs of a byte value, then of the runs of a byte value with
// the byte behind them (AfterHead, hashed).
constexpr int64_t RunHeads = 256 + (int64_t(1) << WindowRegion::AfterBits);
inline int64_t AfterHead(unsigned char b, unsigned char behind) {
  const uint64_t v = uint64_t(b) << 8 | behind;
  return 256 + int64_t(((v + 1) * 0x9E3779B97F4A7C15ull) >> (64 - WindowRegion::AfterBits));
}

inline const WindowRegion::Run& RunOf(const WindowRegion& r, int64_t id) { return r.runs[id & (r.runring - 1)]; }

// Whether the first `key` bytes of v (Load8) are one byte value.
inline bool OneValue(uint64_t v, int32_t key) {
  const uint64_t pairs = (uint64_t(1) << (8 * (key - 1))) - 1;  // neighbouring bytes 0..key-1
  return ((v ^ (v >> 8)) & pairs) == 0;
}

// The first position from `at` on (up to `length`) whose byte is not b.
int64_t RunEnd(const unsigned char* bytes, int64_t length, int64_t at, unsigned char b) {
  const uint64_t all = 0x0101010101010101ull * b;
  while (length - at >= 8) {
    const uint64_t other = Load8(bytes + at) ^ all;
    if (other != 0) return at + (__builtin_ctzll(other) >> 3);
    at += 8;
  }
  while (at < length && bytes[at] == b) at++;
  return at;
}

// A table of the region: where it is large, in 2 MB pages where the system
// has them, since its entries are looked at all over it.
void* AllocateTable(size_t size) {
  constexpr size_t Large = size_t(2) << 20;
  if (size < Large) return malloc(size);
  void* p = nullptr;
  if (posix_memalign(&p, Large, size) != 0) return nullptr;
#ifdef MADV_HUGEPAGE
  (void)madvise(p, size, MADV_HUGEPAGE);
#endif
  return p;
}

bool Allocate(WindowRegion& r, int64_t oldlength) {
  if (r.head != nullptr) return true;
  int64_t ring = 1024;
  while (ring < MostRing && ring <= oldlength) ring <<= 1;
  // A run takes `key` bytes or more (5 or more under any VARY), so a
  // quarter of the ring's positions is room for the runs among them. Should
  // one that may still lie in the window be forgotten all the same (runs of
  // 4 bytes, one beside the other), the question is left to the walk.
  const int64_t runring = ring / 4;
  r.head = static_cast<int32_t*>(AllocateTable(sizeof(int32_t) * size_t(2 * ring)));
  r.prev = static_cast<int32_t*>(AllocateTable(sizeof(int32_t) * size_t(ring)));
  r.runs = static_cast<WindowRegion::Run*>(AllocateTable(sizeof(WindowRegion::Run) * size_t(runring)));
  r.runhead = static_cast<int64_t*>(malloc(sizeof(int64_t) * RunHeads));
  if (r.head == nullptr || r.prev == nullptr || r.runs == nullptr || r.runhead == nullptr) {
    free(r.head);
    free(r.prev);
    free(r.runs);
    free(r.runhead);
    r.head = r.prev = nullptr;
    r.runs = nullptr;
    r.runhead = nullptr;
    return false;
  }
  r.ring = ring;
  r.hashbits = __builtin_ctzll(uint64_t(2 * ring));
  r.runring = runring;
  r.key = 0;
  return true;
}

// Chains the positions [from, to) of the old file behind those chained (or
// records them in runs), each with `r.key` bytes behind it.
void Chain(const Image& old, WindowRegion& r, int64_t from, int64_t to) {
  const int32_t key = r.key;
  int64_t p = from;
  // The last run recorded may go on here.
  if (r.runcount > r.runsince) {
    const WindowRegion::Run& run = RunOf(r, r.runcount - 1);
    p = std::max<int64_t>(p, int64_t(run.end) - key + 1);
  }
  // The heads of the positions a little further on are fetched ahead.
  constexpr int64_t Fetched = 16;
  for (; p < to; p++) {
    if (p + Fetched < to) __builtin_prefetch(&r.head[Hash(Load8(old.bytes + p + Fetched), key, r.hashbits)], 1);
    const uint64_t v = Load8(old.bytes + p);
    if (OneValue(v, key)) {
      const unsigned char b = static_cast<unsigned char>(v & 0xff);
      const int64_t end = RunEnd(old.bytes, old.length, p + key, b);
      const int64_t after = end < old.length ? AfterHead(b, old.bytes[end]) : -1;
      r.runs[r.runcount & (r.runring - 1)] =
          WindowRegion::Run{r.runhead[b], after >= 0 ? r.runhead[after] : -1, int32_t(p), int32_t(end)};
      r.runhead[b] = r.runcount;
      if (after >= 0) r.runhead[after] = r.runcount;
      r.runcount++;
      p = end - key;  // the positions behind it have fewer than `key` bytes of b
      continue;
    }
    const uint32_t h = Hash(v, key, r.hashbits);
    r.prev[p & (r.ring - 1)] = r.head[h];
    r.head[h] = int32_t(p);
  }
}

// Makes the region hold the window: chained anew around it, or on from where
// it ends when the window moved on inside what it reaches. False when the
// tables cannot be had.
bool Cover(const Image& old, WindowRegion& r, int32_t key, const Window& window) {
  if (!Allocate(r, old.length)) return false;
  if (r.old != old.bytes || r.key != key) {
    r.old = old.bytes;
    r.key = key;
    r.from = r.to = 0;
  }
  if (r.to > r.from && window.start >= r.from && window.end <= r.to) return true;
  const int64_t last = int64_t(old.length) - key + 1;  // positions with `key` bytes behind them
  const int64_t to = std::min<int64_t>(last, window.end + Ahead);
  const int64_t anew = std::max<int64_t>(0, window.start - Behind);
  const bool onward = r.to > r.from && window.start >= r.from && r.to >= anew;
  const int64_t from = onward ? r.to : anew;
  if (!onward) {
    memset(r.head, 0xff, sizeof(int32_t) << r.hashbits);
    std::fill(r.runhead, r.runhead + RunHeads, int64_t(-1));
    r.runsince = r.runcount;
    r.from = from;
  }
  Chain(old, r, from, to);
  r.to = to;
  r.from = std::max(r.from, to - r.ring);
  return true;
}

// The walk's best over candidates offered newest first: of equal gains the
// last offered (the lowest position) is kept. Where a candidate has the
// longest length, the walk in ascending order may have ended early, at the
// first one that became its best; such questions are left to that walk
// (`capped`).
struct Best {
  MatchInfo match{0, 0, 0};
  int32_t gain = 0;
  bool have = false;
  bool capped = false;
  void Offer(int64_t position, int32_t length, int32_t positioncost) {
    const int32_t cost = Type3LengthCost(length) + positioncost;
    if (!have || length - cost >= gain) {
      match = MatchInfo{length, int32_t(position), cost};
      gain = length - cost;
      have = true;
    }
    capped = capped || length == MatchCap;
  }
};

// One question's data.
struct Asked {
  const Image& old;
  const unsigned char* pattern;  // the new file from the question's position
  int64_t limit;                 // the longest match: the new file's end or the cap
  int64_t relativebase;
  Window window;
  // What the walks may still cost (the caller's budget): a position or run
  // looked at costs 1, a byte measured a sixteenth. Below 0 the walk ends and
  // the question is over budget.
  int64_t budget;
  bool Spent(int64_t cost) {
    budget -= cost;
    return budget < 0;
  }
};

// The candidates of the pattern's chain in the window, newest first. Where the
// best so far can only be replaced by a candidate of `need` bytes or more, one
// whose byte there differs is passed over unmeasured. False when the budget
// is spent.
bool WalkChain(Asked& q, const WindowRegion& r, Best& best) {
  const int64_t oldlength = q.old.length;
  for (int64_t p = r.head[Hash(Load8(q.pattern), r.key, r.hashbits)]; p >= r.from && p >= q.window.start;
       p = r.prev[p & (r.ring - 1)]) {
    if (q.Spent(1)) return false;
    if (p >= q.window.end) continue;
    const int64_t limit = std::min(oldlength - p, q.limit);
    const int32_t positioncost = Type3PositionCost(p, q.relativebase);
    if (best.have) {
      // A replacement gains at least as much, with a length field of a byte or more.
      const int64_t need = int64_t(best.gain) + positioncost + 1;
      if (need > limit || q.old.bytes[p + need - 1] != q.pattern[need - 1]) continue;
    }
    const int32_t length = MatchLength(q.old.bytes + p, q.pattern, 0, int32_t(limit));
    if (q.Spent(length >> 4)) return false;
    if (length >= 3) best.Offer(p, length, positioncost);
    if (best.capped) return true;
  }
  return true;
}

// The stretches of the window of one position cost, highest first.
struct Piece {
  int64_t from, to;
  int32_t positioncost;
};
int Pieces(const Asked& q, Piece* pieces) {
  const int64_t rs = q.relativebase, nearend = rs + lum::NearMax3 + 1;
  const Piece all[] = {{std::max(nearend, q.window.start), q.window.end, Type3PositionCost(nearend, rs)},
                       {std::max(rs, q.window.start), std::min(nearend, q.window.end), Type3PositionCost(rs, rs)},
                       {q.window.start, std::min(rs, q.window.end), Type3PositionCost(rs - 1, rs)}};
  int count = 0;
  for (const Piece& piece : all)
    if (piece.from < piece.to) pieces[count++] = piece;
  return count;
}

// A run forgotten by the ring lies below every run kept, all of which were
// recorded after it: 0 when that puts it below the window, else -1 (it may
// lie in the window).
int Forgotten(const WindowRegion& r, const Window& window) {
  const int64_t oldest = std::max(r.runsince, r.runcount - r.runring);
  return RunOf(r, oldest).start <= window.start ? 0 : -1;
}

// The lengths just below a step of the length field that can gain more than
// every longer length down to them (127 against 128; 65535 and 65534 against
// 65536 and 65537), in ascending order.
constexpr int32_t BelowSteps[] = {lum::ShortLengthMax, lum::Length16Max - 1, lum::Length16Max};

// The candidates of the runs of the pattern's byte in the window, newest
// first, for a pattern that begins with `run` bytes of it (at least `key`).
// In a run that ends at e, a position p has the match length `run` while e - p
// > run, e - p while e - p < run, and `run` plus the common prefix of what
// follows both runs at e - p = run. In each stretch of one position cost, a
// position can be the answer only if no position below it in the stretch
// gains as much: the lowest, the one at e - run, and those whose length lies
// just below a step of the length field. False when a run that may lie in the
// window was forgotten, or the budget is spent.
bool WalkAllRuns(Asked& q, const WindowRegion& r, int64_t run, Best& best) {
  Piece pieces[3];
  const int count = Pieces(q, pieces);
  const int64_t oldlength = q.old.length;
  const unsigned char b = q.pattern[0];
  for (int64_t id = r.runhead[b]; id >= r.runsince;) {
    if (id < r.runcount - r.runring) return Forgotten(r, q.window) == 0;
    if (q.Spent(1)) return false;
    const WindowRegion::Run& found = RunOf(r, id);
    id = found.prev;
    const int64_t end = found.end;
    const int64_t lo = std::max<int64_t>(found.start, q.window.start);
    const int64_t hi = std::min<int64_t>(end - r.key, q.window.end - 1);  // inclusive
    if (end - r.key < q.window.start) break;
    if (lo > hi) continue;
    int64_t after = -1;  // what follows both runs, measured when needed
    const auto length = [&](int64_t p) {
      const int64_t left = end - p;
      if (left != run) return int32_t(std::min(left, run));
      if (after < 0) {
        const int64_t limit = std::min(oldlength - end, q.limit - run);
        after = limit > 0 ? MatchLength(q.old.bytes + end, q.pattern + run, 0, int32_t(limit)) : 0;
        q.budget -= after >> 4;
      }
      return int32_t(run + after);
    };
    for (int k = 0; k < count; k++) {
      const int64_t a = std::max(lo, pieces[k].from), c = std::min(hi, pieces[k].to - 1);
      if (a > c) continue;
      const int32_t cost = pieces[k].positioncost;
      for (const int32_t below : BelowSteps) {
        const int64_t p = end - below;
        if (below < run && p > a && p <= c) best.Offer(p, below, cost);
      }
      const int64_t aligned = end - run;
      if (aligned > a && aligned <= c) best.Offer(aligned, length(aligned), cost);
      best.Offer(a, length(a), cost);
    }
    if (best.capped) break;
  }
  return q.budget >= 0;
}

// Whether some run of byte b has a position in the window: 1, 0, or -1 when
// a run that may lie there was forgotten.
int AnyRunIn(const WindowRegion& r, unsigned char b, const Window& window) {
  for (int64_t id = r.runhead[b]; id >= r.runsince;) {
    if (id < r.runcount - r.runring) return Forgotten(r, window);
    const WindowRegion::Run& run = RunOf(r, id);
    if (int64_t(run.end) - r.key < window.start) return 0;
    if (run.start < window.end) return 1;
    id = run.prev;
  }
  return 0;
}

// The first run id from `lo` on whose last position with `key` bytes of its
// value lies at or after x (runs are recorded in ascending position).
int64_t FirstRunReaching(const WindowRegion& r, int64_t lo, int64_t x) {
  int64_t hi = r.runcount;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (int64_t(RunOf(r, mid).end) - r.key >= x)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

// The same for a pattern whose run is at most 127 bytes, in two parts whose
// bests together are the answer (the first of the greatest gain of either):
// - the positions at e - run of the runs that the pattern's next byte follows
//   too, measured beyond both runs: from the runs of the pattern's byte by
//   the byte behind them, newest first;
// - every position p, its length taken as min(e - p, run): exact but for
//   those just measured, which it only underrates. Up to 127 bytes a longer
//   match always gains more, so per stretch of one position cost the answer
//   is the lowest position of the greatest length, and a stretch is done at
//   its first of `run` bytes; a stretch that lies above one done and costs no
//   less cannot hold the answer. Runs are taken in ascending order from the
//   stretch's start on.
// The second part is passed over when the first gains more than it can.
bool WalkRuns(Asked& q, const WindowRegion& r, int64_t run, Best& best) {
  if (run > lum::ShortLengthMax) return WalkAllRuns(q, r, run, best);
  const unsigned char b = q.pattern[0];
  const int64_t oldlength = q.old.length;
  const int64_t oldest = std::max(r.runsince, r.runcount - r.runring);
  Best aligned;
  if (run < q.limit) {
    const unsigned char next = q.pattern[run];
    for (int64_t id = r.runhead[AfterHead(b, next)]; id >= r.runsince;) {
      if (id < oldest) return WalkAllRuns(q, r, run, best);
      if (q.Spent(1)) return false;
      const WindowRegion::Run& found = RunOf(r, id);
      id = found.prevafter;
      const int64_t end = found.end, p = end - run;
      if (end - r.key < q.window.start) break;
      if (q.old.bytes[end - 1] != b || q.old.bytes[end] != next || p < found.start || p > end - r.key ||
          p < q.window.start || p >= q.window.end)
        continue;
      const int64_t limit = std::min(oldlength - end, q.limit - run);
      const int32_t after = MatchLength(q.old.bytes + end, q.pattern + run, 0, int32_t(limit));
      if (q.Spent(after >> 4)) return false;
      aligned.Offer(p, int32_t(run + after), Type3PositionCost(p, q.relativebase));
    }
  }
  // The most the second part can gain: `run` bytes near the base.
  const int32_t most = int32_t(run) - Type3LengthCost(int32_t(run)) - Type3PositionCost(q.relativebase, q.relativebase);
  if (aligned.have && aligned.gain > most) {
    best = aligned;
    return true;
  }
  // Runs forgotten by the ring that may lie in the window: the walk answers.
  if (oldest > r.runsince && oldest < r.runcount && RunOf(r, oldest).start > q.window.start)
    return WalkAllRuns(q, r, run, best);
  Piece pieces[3];
  const int count = Pieces(q, pieces);
  best = aligned;
  bool reached = false;  // a lower stretch's best has `run` bytes
  int32_t reachedcost = 0;
  for (int k = count - 1; k >= 0; k--) {  // ascending
    const Piece& piece = pieces[k];
    if (reached && piece.positioncost >= reachedcost) continue;
    int64_t at = -1;
    int32_t longest = 0;
    for (int64_t id = FirstRunReaching(r, oldest, piece.from); id < r.runcount; id++) {
      if (q.Spent(1)) return false;
      const WindowRegion::Run& found = RunOf(r, id);
      if (found.start >= piece.to) break;
      if (q.old.bytes[found.start] != b) continue;
      const int64_t p = std::max<int64_t>(found.start, piece.from);
      const int32_t length = int32_t(std::min<int64_t>(found.end - p, run));
      if (length > longest) {
        at = p;
        longest = length;
        if (length == run) break;
      }
    }
    if (at < 0) continue;
    const int32_t cost = Type3LengthCost(longest) + piece.positioncost;
    if (!best.have || longest - cost > best.gain || (longest - cost == best.gain && at < best.match.position)) {
      best.match = MatchInfo{longest, int32_t(at), cost};
      best.gain = longest - cost;
      best.have = true;
    }
    if (longest == run && (!reached || piece.positioncost < reachedcost)) {
      reached = true;
      reachedcost = piece.positioncost;
    }
  }
  return true;
}

// The length of the pattern's run of its first byte, up to the limit; the
// new file's run found last is kept in the region.
int64_t PatternRun(const Image& fresh, WindowRegion& r, int64_t position, int64_t limit) {
  const unsigned char b = fresh.bytes[position];
  if (r.fresh != fresh.bytes || !(position >= r.newfrom && position < r.newto && fresh.bytes[r.newfrom] == b)) {
    r.fresh = fresh.bytes;
    r.newfrom = position;
    r.newto = RunEnd(fresh.bytes, fresh.length, position + 1, b);
  }
  return std::min(r.newto - position, limit);
}

// What a question needs beyond the window: the key (0 when the region cannot
// serve it) and the longest match.
struct Setup {
  Window window;
  int32_t key;
  int64_t limit;
};
Setup SetUp(const Sources& sources, int64_t newposition, int64_t relativebase, int32_t threshold) {
  Setup s{Type3Window(relativebase, sources.oldfile.length, threshold), 0,
          std::min<int64_t>(int64_t(sources.newfile.length) - newposition, MatchCap)};
  const int64_t reject = std::max<int64_t>(3, threshold);
  const int64_t key = std::min<int64_t>(8, Type3LeastGain(reject) + 2);
  // Shorter keys would chain too much together; and a window must lie among
  // the positions with `key` bytes behind them.
  if (key >= 4 && s.window.end <= int64_t(sources.oldfile.length) - key + 1) s.key = int32_t(key);
  return s;
}

}  // namespace

int RegionAnswerWindow(const Sources& sources, Pass& pass, const FinderQuestion& question, MatchInfo* best,
                       int64_t budget) {
  pass.answerpath = AnswerPath::Rejected;
  pass.region.spent = 0;
  const Setup s = SetUp(sources, question.newposition, question.relativebase, question.threshold);
  if (s.window.end <= s.window.start) return 0;
  // Accepted only with at least the threshold's length.
  if (std::max<int64_t>(3, question.threshold) > s.limit) return 0;
  WindowRegion& r = pass.region;
  if (s.key == 0 || !Cover(sources.oldfile, r, s.key, s.window)) return -1;
  Asked q{sources.oldfile, sources.newfile.bytes + question.newposition, s.limit, question.relativebase,
          s.window, budget};
  Best found;
  bool answered;
  if (OneValue(Load8(q.pattern), s.key)) {
    pass.answerpath = AnswerPath::WindowRuns;
    const int64_t run = PatternRun(sources.newfile, r, question.newposition, s.limit);
    answered = WalkRuns(q, r, run, found);
  } else {
    pass.answerpath = AnswerPath::WindowChains;
    answered = WalkChain(q, r, found);
  }
  r.spent = budget - std::max<int64_t>(q.budget, 0);
  if (q.budget < 0) return RegionOverBudget;
  if (!answered || found.capped) return -1;
  if (!found.have || found.match.length < question.threshold) return 0;
  *best = found.match;
  return 1;
}

int32_t RegionNoMatchBefore(const Sources& sources, Pass& pass, int32_t from, int32_t to, int64_t budget) {
  const Setup s = SetUp(sources, from, pass.relativebase, pass.minlength);
  if (s.window.end <= s.window.start) return to;
  const int64_t reject = std::max<int64_t>(3, pass.minlength);
  const int64_t last = std::min<int64_t>(to, int64_t(sources.newfile.length) - reject + 1);
  if (last <= from) return to;
  WindowRegion& r = pass.region;
  if (s.key == 0 || !Cover(sources.oldfile, r, s.key, s.window)) return from;
  const Window& window = s.window;
  const unsigned char* fresh = sources.newfile.bytes;
  const unsigned char* old = sources.oldfile.bytes;
  const int64_t oldlength = sources.oldfile.length;
  const uint64_t keybytes = s.key == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * s.key)) - 1;
  // A candidate q of `reject` bytes also has the pattern's `key` bytes from
  // `later` at q + later, which the chains hold (unless they are one value
  // over and over): unless the newest such position lies at or above the
  // window's start + later, there is none.
  const int64_t later = reject - s.key;
  const bool second = later > 0 && window.end + later <= r.to;
  // The chain heads that the positions a little further on look at first
  // are fetched ahead, with whether the bytes they hash are one value (and
  // so no chain's).
  const int64_t first = second ? later : 0;
  constexpr int64_t Fetched = 8;
  uint32_t hashes[Fetched];
  bool runs[Fetched];
  const auto fetch = [&](int64_t at, int64_t k) {
    const uint64_t v = Load8(fresh + at + first);
    hashes[k] = Hash(v, s.key, r.hashbits);
    runs[k] = OneValue(v, s.key);
    __builtin_prefetch(&r.head[hashes[k]]);
  };
  for (int64_t k = 0; k < Fetched && from + k < last; k++) fetch(from + k, k);
  for (int64_t p = from; p < last; p++) {
    const int64_t k = (p - from) % Fetched;
    const uint32_t h = hashes[k];
    const bool laterrun = runs[k];
    if (p + Fetched < last) fetch(p + Fetched, k);
    if (second && !laterrun && r.head[h] < window.start + later) continue;
    const uint64_t v = Load8(fresh + p);
    if (OneValue(v, s.key)) {
      if (AnyRunIn(r, static_cast<unsigned char>(v & 0xff), window) != 0) return int32_t(p);
      continue;
    }
    // Some position of its chain in the window matches `reject` bytes (or
    // the walk to find out would cost more than the question's budget).
    int64_t left = budget;
    for (int64_t q = r.head[second ? Hash(v, s.key, r.hashbits) : h]; q >= r.from && q >= window.start;
         q = r.prev[q & (r.ring - 1)]) {
      if (--left < 0) return int32_t(p);
      if (q >= window.end || ((Load8(old + q) ^ v) & keybytes) != 0 || oldlength - q < reject) continue;
      if (MatchLength(old + q, fresh + p, s.key, int32_t(reject)) == reject) return int32_t(p);
    }
  }
  return to;
}

}  // namespace lumdelta
