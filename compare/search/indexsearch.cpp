#include "indexsearch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "costs.h"
#include "fields.h"
#include "format.h"
#include "index.h"

namespace lumdelta {

namespace {

// A candidate: T-index, length, cost, and whether it lies in the patch file.
struct Candidate {
  int64_t index;
  int32_t length;
  int32_t cost;
  bool inpatch;
};

// A piece of source positions [from, to) (T-indices) of one position cost.
struct Piece {
  int64_t from;
  int64_t to;
  int32_t positioncost;
  bool inpatch;
};

// A question's pieces: at most 11 per file (ten places where a position cost
// can change), so they are kept in place rather than allocated per question.
struct PieceList {
  Piece items[22];
  int count = 0;
  void push_back(const Piece& piece) { items[count++] = piece; }
  const Piece* begin() const { return items; }
  const Piece* end() const { return items + count; }
  bool empty() const { return count == 0; }
};

// Everything one question needs: the pattern (the new file from
// newposition), its location in the index, the cost tables, the tuning and a
// cache of shared intervals.
class Question {
 public:
  Question(const Sources& sources, Pass& pass, const FinderQuestion& q, int32_t cap)
      : ix_(*sources.index),
        tuning_(sources.tuning),
        q_(q),
        pattern_(sources.newfile.bytes + q.newposition),
        limit_(int32_t(std::min<int64_t>(int64_t(sources.newfile.length) - q.newposition, cap))),
        cap_(cap),
        path_(&pass.answerpath),
        known_(&pass.longlcps) {}

  int32_t Limit() const { return limit_; }
  const unsigned char* Pattern() const { return pattern_; }

  // Locates the pattern, or only its first `cut` bytes: that location gives
  // the same intervals for every length up to the cut (the suffixes holding
  // those bytes lie together), and common prefixes cut at it.
  void Locate(int32_t cut = INT32_MAX) {
    located_ = std::min(limit_, cut);
    at_ = lumdelta::Locate(ix_, pattern_, located_);
    upper_ = std::max(at_.below, at_.at);
    cached_ = 0;
  }
  // Whether the location is that of the whole pattern: it was, or no suffix
  // holds the bytes it was cut after.
  bool LocatedInFull() const { return located_ == limit_ || upper_ < located_; }
  int32_t Upper() const { return upper_; }

  int32_t LengthCost(bool inpatch, int32_t length) const {
    if (q_.type == 3) return Type3LengthCost(length);
    return inpatch ? PatchLengthCost(q_.type, length) : OldLengthCost(q_.type, length);
  }
  int32_t PositionCost(bool inpatch, int64_t index) const {
    const int64_t position = SourcePosition(ix_, index);
    if (q_.type == 3) return Type3PositionCost(position, q_.relativebase);
    return inpatch ? PatchPositionCost(q_.type, position, q_.relativebase)
                   : OldPositionCost(q_.type, position, q_.relativebase);
  }

  // Match length at T-index i: the common prefix, cut at the end of i's file
  // and at the limit.
  int32_t LengthAt(int64_t i) const {
    const int64_t limit = std::min<int64_t>(limit_, SourceEnd(ix_, i) - i);
    if (limit <= 0) return 0;
    return MatchLength(ix_.text + i, pattern_, 0, int32_t(limit));
  }

  Candidate CandidateAt(int64_t i, int32_t length) const {
    const bool inpatch = i >= ix_.oldlength;
    return Candidate{i, length, LengthCost(inpatch, length) + PositionCost(inpatch, i), inpatch};
  }

  // Ranks of the suffixes sharing at least l bytes (l <= limit).
  void Interval(int32_t l, int64_t* from, int64_t* to) {
    for (int k = 0; k < cached_; k++)
      if (intervals_[k].l == l) {
        *from = intervals_[k].from;
        *to = intervals_[k].to;
        return;
      }
    SharedInterval(ix_, at_, l, from, to, known_);
    if (cached_ < CachedIntervals) intervals_[cached_++] = CachedInterval{l, *from, *to};
  }

  // The lowest T-index in [from, to) whose match length is at least l, or -1.
  // A suffix sharing l bytes is a candidate of l bytes unless its file ends
  // first; past the first one that does, all later ones in the range do too.
  int64_t FirstAtLeast(int32_t l, int64_t from, int64_t to) {
    if (l > limit_) return -1;
    int64_t a, b;
    Interval(l, &a, &b);
    const int64_t p = LowestAtOrAfter(ix_, tuning_.scanlimit, tuning_.scanbudget, a, b, from);
    if (p < 0 || p >= to || p + l > SourceEnd(ix_, p)) return -1;
    return p;
  }

  // The lowest T-index in [from, to) whose match length is exactly v (v < limit), or -1.
  int64_t FirstExactly(int32_t v, int64_t from, int64_t to) {
    int64_t a1, b1, a2, b2;
    Interval(v, &a1, &b1);
    Interval(v + 1, &a2, &b2);
    const int64_t end = SourceEnd(ix_, from);
    int64_t best = -1;
    // Suffixes sharing exactly v bytes, whose file holds v more bytes.
    for (const auto& r : {std::pair<int64_t, int64_t>{a1, a2}, std::pair<int64_t, int64_t>{b2, b1}}) {
      const int64_t p = LowestAtOrAfter(ix_, tuning_.scanlimit, tuning_.scanbudget, r.first, r.second, from);
      if (p >= 0 && p < to && p + v <= end && (best < 0 || p < best)) best = p;
    }
    // And the one suffix sharing more whose file ends after exactly v bytes.
    const int64_t tail = end - v;
    if (tail >= from && tail < to && (best < 0 || tail < best) &&
        CommonPrefix(ix_, tail, pattern_, v + 1, 0) == v + 1)
      best = tail;
    return best;
  }

  SearchIndex& Index() const { return ix_; }
  const Tuning& Tuned() const { return tuning_; }
  const FinderQuestion& Asked() const { return q_; }
  void AnsweredBy(AnswerPath path) const { *path_ = path; }
  LongLcps* Known() const { return known_; }
  int32_t Cap() const { return cap_; }
  const Located& At() const { return at_; }

 private:
  struct CachedInterval {
    int32_t l;
    int64_t from, to;
  };
  SearchIndex& ix_;
  const Tuning& tuning_;
  const FinderQuestion q_;
  const unsigned char* pattern_;
  const int32_t limit_;
  const int32_t cap_;
  AnswerPath* const path_;
  LongLcps* const known_;
  Located at_{0, 0, 0};
  int32_t located_ = 0;
  int32_t upper_ = 0;
  static constexpr int CachedIntervals = 32;
  CachedInterval intervals_[CachedIntervals];
  int cached_ = 0;
};

// Whether candidate a comes before b in a walk that keeps the first of the
// greatest gain.
inline bool Before(const Candidate& a, const Candidate& b) {
  const int32_t ga = a.length - a.cost, gb = b.length - b.cost;
  return ga > gb || (ga == gb && a.index < b.index);
}

// The first of the greatest gain met so far.
struct Best {
  bool have = false;
  Candidate first{0, 0, 0, false};
  int64_t Gain() const { return have ? int64_t(first.length) - first.cost : INT64_MIN / 2; }
  void Offer(const Candidate& c) {
    if (!have || Before(c, first)) {
      first = c;
      have = true;
    }
  }
};

// A walk over candidates in ascending source position, old file first, with
// the list walks' rules: the first candidate is the best, a later one replaces
// it only with a strictly greater gain, a walk ends once the best has the cap
// length, and the patch-file walk runs all the same. After an early end the
// patch-file walk looks at its first candidate of 3 bytes only; `firstpatch`
// gives it (T-index, -1 for none) when the list may lack it.
template <typename FirstPatch>
bool Walk(std::vector<Candidate>& list, int32_t cap, FirstPatch firstpatch, Candidate* out) {
  std::sort(list.begin(), list.end(), [](const Candidate& x, const Candidate& y) { return x.index < y.index; });
  bool have = false;
  Candidate best{0, 0, 0, false};
  int32_t bestgain = 0;
  const auto weigh = [&](const Candidate& c) {
    const int32_t gain = c.length - c.cost;
    if (!have || gain > bestgain) {
      best = c;
      bestgain = gain;
      have = true;
    }
    return best.length == cap;
  };
  size_t k = 0;
  bool end = false;
  for (; k < list.size() && !list[k].inpatch; k++)
    if (!end) end = weigh(list[k]);
  const bool earlyend = end;
  end = false;
  for (size_t first = k; k < list.size() && !end; k++) {
    if (earlyend && k == first && list[k].index != firstpatch()) break;
    end = weigh(list[k]);
  }
  *out = best;
  return have;
}

// The source ranges a question searches: the old file (or the type-3 window)
// and, for types 1, 2 and 4, the patch file when the index holds it.
struct Domain {
  int64_t from[2], to[2];
  int count;
};

// The pieces of constant position cost of the domain, in walk order.
PieceList Pieces(const Question& q, const Domain& domain) {
  const SearchIndex& ix = q.Index();
  const int64_t rs = q.Asked().relativebase;
  // Every place where a position cost can change, as source positions.
  const int64_t cuts[] = {rs + lum::RelativeMin,       rs,
                          rs + lum::NearMax1 + 1,       rs + lum::NearMax3 + 1,
                          rs + lum::NearMax4 + 1,       rs + lum::RelativeMax2 + 1,
                          rs + lum::RelativeMax + 1,    PatchLowPosition + 1,
                          lum::Absolute24Max2 + 1,      lum::Absolute24Max + 1};
  PieceList pieces;
  for (int d = 0; d < domain.count; d++) {
    const bool inpatch = domain.from[d] >= ix.oldlength;
    const int64_t shift = inpatch ? lum::PatchHeaderSize : 0;  // source position - T-index
    int64_t bounds[12];
    int count = 0;
    bounds[count++] = domain.from[d];
    bounds[count++] = domain.to[d];
    for (int64_t c : cuts)
      if (c - shift > domain.from[d] && c - shift < domain.to[d]) bounds[count++] = c - shift;
    // At most a dozen bounds: sorted in place, duplicates dropped.
    for (int k = 1; k < count; k++)
      for (int j = k; j > 0 && bounds[j - 1] > bounds[j]; j--) std::swap(bounds[j - 1], bounds[j]);
    int distinct = 0;
    for (int k = 0; k < count; k++)
      if (distinct == 0 || bounds[distinct - 1] != bounds[k]) bounds[distinct++] = bounds[k];
    count = distinct;
    for (int k = 0; k + 1 < count; k++)
      pieces.push_back(Piece{bounds[k], bounds[k + 1], q.PositionCost(inpatch, bounds[k]), inpatch});
  }
  return pieces;
}

// The candidates of a small piece that are `least` bytes long or more (at
// least 3), measured where their first bytes (up to 8) match.
void Scan(const Question& q, const Piece& piece, int64_t least, Best& best) {
  least = std::max<int64_t>(least, 3);
  if (least > q.Limit()) return;
  const SearchIndex& ix = q.Index();
  const unsigned char* text = ix.text;
  const int known = int(std::min<int64_t>(least, 8));
  uint64_t want = 0;
  for (int k = 0; k < known; k++) want |= uint64_t(q.Pattern()[k]) << (8 * k);
  const uint64_t mask = known == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * known)) - 1;
  const unsigned char first = q.Pattern()[0];
  for (int64_t p = piece.from; p < piece.to; p++) {
    const void* hit = memchr(text + p, first, size_t(piece.to - p));
    if (hit == nullptr) return;
    p = static_cast<const unsigned char*>(hit) - text;
    // The text is followed by 8 zero bytes: eight can always be read.
    if ((Load8(text + p) & mask) != want) continue;
    const int32_t length = q.LengthAt(p);
    if (length < least) continue;
    best.Offer(q.CandidateAt(p, length));
  }
}

// Below the cap no walk ends early, and the answer is the first candidate of
// the greatest gain. Small pieces are measured directly; in the others only
// candidates that could still gain as much as the best met so far are looked
// for: the suffixes sharing the most bytes with the pattern come first, and
// the look ends where even the cheapest of those pieces cannot catch up.
// With `acceptlength` (type 3), an answer is accepted only with that length:
// unless some candidate has it, nothing is, and one that has it is a first
// best to measure the others against.
// Returns 1 when `best` is the answer, -1 when nothing can be accepted, and 0
// when the question turned out heavy for the big pieces (`best` then holds the
// best met so far).
int Cheapest(Question& q, const PieceList& pieces, const PieceList& big, int64_t gainfloor,
             int32_t leastlengthcost, int32_t acceptlength, Best& best) {
  const SearchIndex& ix = q.Index();
  const Located& at = q.At();
  for (const Piece& piece : pieces)
    if (piece.to - piece.from <= q.Tuned().smallpiece)
      Scan(q, piece, std::max(gainfloor, best.Gain()) + piece.positioncost + leastlengthcost, best);
  if (acceptlength > 0 && !(best.have && best.first.length >= acceptlength)) {
    bool any = false;
    for (const Piece& piece : big) {
      const int64_t p = q.FirstAtLeast(acceptlength, piece.from, piece.to);
      if (p < 0) continue;
      const int32_t length = q.LengthAt(p);
      best.Offer(Candidate{p, length, q.LengthCost(piece.inpatch, length) + piece.positioncost, piece.inpatch});
      any = true;
      break;
    }
    if (!any) return -1;
  }
  if (big.empty()) return 1;
  int32_t cheapest = INT32_MAX;
  for (const Piece& piece : big) cheapest = std::min(cheapest, piece.positioncost + leastlengthcost);
  const auto needed = [&] { return std::max<int64_t>(3, std::max(gainfloor, best.Gain()) + cheapest); };
  int32_t belowshared = at.below, aboveshared = at.at;
  int64_t nextbelow = at.rank - 1, nextabove = at.rank;
  int64_t taken = 0;
  while (true) {
    const bool below = nextbelow >= 0 && (nextabove >= ix.length || belowshared >= aboveshared);
    const int32_t shared = below ? belowshared : nextabove < ix.length ? aboveshared : -1;
    if (shared < needed()) return 1;
    if (++taken > q.Tuned().lightlimit) return 0;
    int64_t i;
    if (below) {
      i = ix.sa[nextbelow--];
      if (nextbelow >= 0) belowshared = LcpUpTo(ix, nextbelow + 1, belowshared, q.Known());
    } else {
      i = ix.sa[nextabove++];
      if (nextabove < ix.length) aboveshared = LcpUpTo(ix, nextabove, aboveshared, q.Known());
    }
    for (const Piece& piece : big)
      if (i >= piece.from && i < piece.to) {
        const int32_t length = int32_t(std::min<int64_t>(shared, SourceEnd(ix, i) - i));
        if (length >= 3) best.Offer(Candidate{i, length, q.LengthCost(piece.inpatch, length) + piece.positioncost, piece.inpatch});
        break;
      }
  }
}

// The same for big pieces when many suffixes share the bytes: per piece, the
// first position of each new greatest length (a later candidate of a length
// met before gains no more), and of the lengths just below a length-field step
// that gain as much.
void Records(Question& q, const Piece& piece, int64_t least, int32_t longest, std::vector<Candidate>& list) {
  int32_t top = -1;
  int64_t from = piece.from;
  for (int64_t l = least; l <= longest;) {
    const int64_t p = q.FirstAtLeast(int32_t(l), from, piece.to);
    if (p < 0) break;
    const int32_t length = q.LengthAt(p);
    list.push_back(Candidate{p, length, q.LengthCost(piece.inpatch, length) + piece.positioncost, piece.inpatch});
    top = length;
    l = int64_t(length) + 1;
    from = p + 1;
  }
  if (top < 0) return;
  const int32_t topgain = top - q.LengthCost(piece.inpatch, top);
  for (int64_t v = top - 1; v >= least && v >= top - 6; v--) {
    if (v - q.LengthCost(piece.inpatch, int32_t(v)) < topgain) continue;
    const int64_t p = q.FirstExactly(int32_t(v), piece.from, piece.to);
    if (p >= 0) list.push_back(Candidate{p, int32_t(v), q.LengthCost(piece.inpatch, int32_t(v)) + piece.positioncost, piece.inpatch});
  }
}

// Thresholds of a question whose walks may end early (some suffix shares the
// cap length): with M the longest match length, a candidate shorter than
// M - band can neither be the answer nor stop a walk, since every candidate
// gains at least M - most and at most its length - least.
struct EarlyThresholds {
  int32_t reject;       // no candidate can be accepted unless some match reaches it
  int32_t relevant;     // candidates shorter than this cannot change an accepted answer
  int32_t band;         // greatest cost - least cost
  int32_t gainminimum;  // types 1, 2, 4 below the extreme threshold, else INT32_MIN
  int32_t leastlengthcost;
};

// The candidates that matter when a walk may end early, for a walk in order.
// Returns 0 when nothing can be accepted.
int EarlyCandidates(Question& q, const Domain& domain, const EarlyThresholds& th, std::vector<Candidate>& list) {
  const SearchIndex& ix = q.Index();
  const auto first = [&](int32_t l) {
    for (int d = 0; d < domain.count; d++) {
      const int64_t p = q.FirstAtLeast(l, domain.from[d], domain.to[d]);
      if (p >= 0) return p;
    }
    return int64_t(-1);
  };
  (void)ix;
  if (first(th.reject) < 0) return 0;
  int32_t longest = std::min(q.Upper(), q.Limit());
  if (first(longest) < 0) {
    int32_t good = th.reject, bad = longest;
    while (bad - good > 1) {
      const int32_t mid = good + (bad - good) / 2;
      if (first(mid) >= 0)
        good = mid;
      else
        bad = mid;
    }
    longest = good;
  }
  const int64_t t = std::max<int64_t>(th.relevant, int64_t(longest) - th.band);
  for (const Piece& piece : Pieces(q, domain)) {
    int64_t least = t;
    if (th.gainminimum != INT32_MIN)
      least = std::max<int64_t>(least, int64_t(th.gainminimum) + piece.positioncost + th.leastlengthcost);
    Records(q, piece, least, longest, list);
  }
  return 1;
}

// The lowest patch-file T-index with a match of 3 bytes or more, or -1.
int64_t FirstPatchCandidate(Question& q) {
  const SearchIndex& ix = q.Index();
  return q.FirstAtLeast(3, ix.oldlength, ix.patchend);
}

// The walks' best for a question. Without an early end, candidates gaining
// less than `gainfloor` are left out (they could only be a refused answer);
// with `acceptlength` (type 3) the answer is false unless some candidate is
// that long.
bool Answer(Question& q, const Domain& domain, const EarlyThresholds& th, int64_t gainfloor, int32_t acceptlength,
            Candidate* out) {
  if (q.Upper() >= q.Cap()) {
    // Some suffix shares the cap length: a walk may end early.
    q.AnsweredBy(AnswerPath::EarlyEnd);
    std::vector<Candidate> list;
    if (EarlyCandidates(q, domain, th, list) == 0) return false;
    return Walk(list, q.Cap(), [&] { return FirstPatchCandidate(q); }, out);
  }
  const PieceList pieces = Pieces(q, domain);
  PieceList big;
  for (const Piece& piece : pieces)
    if (piece.to - piece.from > q.Tuned().smallpiece) big.push_back(piece);
  Best best;
  q.AnsweredBy(AnswerPath::Light);
  const int found = Cheapest(q, pieces, big, gainfloor, th.leastlengthcost, acceptlength, best);
  if (found < 0) return false;
  if (found == 0) {
    q.AnsweredBy(AnswerPath::Heavy);
    std::vector<Candidate> list;
    for (const Piece& piece : big) {
      const int64_t least =
          std::max<int64_t>(3, std::max(gainfloor, best.Gain()) + piece.positioncost + th.leastlengthcost);
      Records(q, piece, least, q.Upper(), list);
      for (const Candidate& c : list) best.Offer(c);
      list.clear();
    }
  }
  *out = best.first;
  return best.have;
}

}  // namespace

bool CheckAnswer(const FinderQuestion& question, const char* walk, bool walkaccepted, const MatchInfo& walked,
                 bool indexaccepted, const MatchInfo& found, std::string* report) {
  const bool same = walkaccepted == indexaccepted &&
                    (!walkaccepted || (walked.length == found.length && walked.position == found.position &&
                                       walked.cost == found.cost));
  if (same) return true;
  char line[256];
  snprintf(line, sizeof line, "search check: newposition %ld relativebase %ld type %ld %s %ld, walk over %s\n",
           long(question.newposition), long(question.relativebase), long(question.type),
           question.type == 3 ? "minlength" : "mingain", long(question.threshold), walk);
  *report = line;
  const auto show = [&](const char* who, bool accepted, const MatchInfo& m) {
    if (accepted)
      snprintf(line, sizeof line, "  %s: length %ld position %ld cost %ld\n", who, long(m.length),
               long(m.position), long(m.cost));
    else
      snprintf(line, sizeof line, "  %s: no match\n", who);
    *report += line;
  };
  show("walk", walkaccepted, walked);
  show("index", indexaccepted, found);
  return false;
}

bool IndexAnswerFull(const Sources& sources, Pass& pass, const FinderQuestion& question, MatchInfo* best) {
  pass.answerpath = AnswerPath::Rejected;
  SearchIndex& ix = *sources.index;
  const int32_t cap = FullMatchCap(question.type);
  Question q(sources, pass, question, cap);
  if (q.Limit() < 3) return false;
  const bool withpatch = ix.patchend > ix.oldlength;
  int32_t least = 0, most = 0;
  CostBand(question.type, withpatch, &least, &most);
  // No candidate gains more than its length less the least cost.
  const int64_t reject = std::max<int64_t>(3, int64_t(question.threshold) + least);
  if (reject > q.Limit()) return false;
  if (!MayOccur(ix, q.Pattern(), int32_t(std::min<int64_t>(reject, 8)))) return false;
  q.Locate();
  if (q.Upper() < reject) return false;

  // A cap-length candidate gains at least cap - most. When the threshold lies
  // above that, an early end can stop a walk at a best that is then refused,
  // and no candidate may be left out for falling short of the threshold.
  const bool extreme = int64_t(question.threshold) > int64_t(cap) - most;
  const int32_t leastlengthcost = withpatch ? std::min(OldLengthCost(question.type, 3), PatchLengthCost(question.type, 3))
                                            : OldLengthCost(question.type, 3);
  const EarlyThresholds th{int32_t(reject), extreme ? 3 : int32_t(reject), most - least,
                           extreme ? INT32_MIN : question.threshold, leastlengthcost};
  Domain domain{{0, ix.oldlength}, {ix.oldlength, ix.patchend}, withpatch ? 2 : 1};
  Candidate c;
  if (!Answer(q, domain, th, question.threshold, 0, &c)) return false;
  if (c.length - c.cost < question.threshold) return false;
  *best = MatchInfo{c.length, int32_t(SourcePosition(ix, c.index)), c.cost};
  return true;
}

// A type-3 pattern is located this far first, or as far as its threshold
// (see below).
constexpr int32_t WindowCut = 1024;

bool IndexAnswerWindow(const Sources& sources, Pass& pass, const FinderQuestion& question, MatchInfo* best) {
  pass.answerpath = AnswerPath::Rejected;
  const Window window = Type3Window(question.relativebase, sources.oldfile.length, question.threshold);
  if (window.end <= window.start) return false;
  Question q(sources, pass, question, MatchCap);
  if (q.Limit() < 3) return false;
  // Accepted only with a length of at least the threshold.
  const int64_t reject = std::max<int64_t>(3, question.threshold);
  if (reject > q.Limit()) return false;
  const int64_t gainfloor = Type3LeastGain(reject);
  // Where the new file matches the sources far beyond any candidate of the
  // window (a long match elsewhere), measuring that match at every question
  // would cost most of the answer. So the pattern is located cut at
  // WindowCut bytes, or at the threshold if that is more (a location cut
  // there still tells whether any candidate reaches it). Unless a suffix
  // holding the cut bytes starts in the window, every candidate shares fewer
  // with the pattern, and the cut location answers as the whole one: the
  // same intervals, the same candidate lengths, and the same walk (the
  // suffixes it cuts short all lie outside the window, and the walk passes
  // over them first either way). A suffix that starts in the window but
  // whose file ends within the cut has the same length either way.
  const int32_t cut = int32_t(std::max<int64_t>(WindowCut, reject));
  q.Locate(cut);
  if (!q.LocatedInFull() && q.FirstAtLeast(cut, window.start, window.end) >= 0) q.Locate();
  if (q.Upper() < reject) return false;
  // Type-3 costs lie between 2 and 9 bytes. The threshold is on the length of
  // the best, so a shorter candidate of greater gain must never be left out.
  const EarlyThresholds th{int32_t(reject), 3, 7, INT32_MIN, 1};
  Domain domain{{window.start, 0}, {window.end, 0}, 1};
  Candidate c;
  // Nothing is accepted unless some candidate has the threshold's length;
  // then the answer gains at least what the cheapest such candidate gains,
  // and candidates that gain less cannot be it.
  if (!Answer(q, domain, th, gainfloor, int32_t(reject), &c)) return false;
  if (c.length < question.threshold) return false;
  *best = MatchInfo{c.length, int32_t(c.index), c.cost};
  return true;
}

}  // namespace lumdelta
