#include "searchblock3.h"

#include <algorithm>
#include <cstring>

#include "fields.h"
#include "index.h"
#include "indexsearch.h"
#include "lists.h"
#include "pass.h"
#include "state.h"

namespace lumdelta {

namespace {

// Positions from relativstart + Reach on cannot be coded in type 3.
constexpr int64_t Reach = int64_t(lum::RelativeMax) + 1;
constexpr int64_t Behind = -int64_t(lum::RelativeMin);

struct Search {
  Pass& pass;
  const Run& run;
  const unsigned char* pattern;  // the new file's bytes from pass.newix
  int64_t newleft;
  MatchInfo best;
  int32_t bestgain;
};

// Measures the candidate at p, of which `known` bytes are known to be equal,
// and weighs it by gain. Returns true when the walk is to end (best at the cap).
bool Weigh(Search& s, int64_t p, int32_t known) {
  const int64_t limit = std::min<int64_t>({int64_t(s.run.oldfilelength) - p, s.newleft, MatchCap});
  if (limit < 3) return false;
  const int32_t length = MatchLength(s.run.oldfilemem + p, s.pattern, known, int32_t(limit));
  if (length < 3) return false;
  const int32_t cost = Type3LengthCost(length) + Type3PositionCost(p, s.pass.relativstart);
  const int32_t gain = length - cost;
  if (s.best.length == 0 || gain > s.bestgain) {
    s.best = MatchInfo{length, int32_t(p), cost};
    s.bestgain = gain;
  }
  return s.best.length == MatchCap;
}

// Nodes below the window start are passed over, and the walk ends at the first
// node at or beyond its end. A candidate out of the coding's reach stops the
// pass with internal error 4.
void WalkList(Search& s, const ListHead* heads, unsigned key, int32_t known, int64_t start, int64_t end) {
  const ListNode* nodes = s.run.oldfilenodemem;
  for (uint32_t ref = FirstAtOrAfter(s.run, heads, key, start, s.pass.resume); ref != 0; ref = nodes[ref - 1].next) {
    const int64_t p = nodes[ref - 1].position;
    if (p >= end) return;
    if (p >= s.pass.relativstart + Reach) return s.pass.Fail(PassInternalError, 4);
    if (Weigh(s, p, known)) return;
  }
}

// The same by scanning the window; internal error 3 out of reach.
void Scan(Search& s, int64_t start, int64_t end) {
  const unsigned char first = s.pattern[0];
  const unsigned char* old = s.run.oldfilemem;
  int64_t p = start;
  while (p < end) {
    const void* hit = memchr(old + p, first, size_t(end - p));
    if (hit == nullptr) return;
    p = static_cast<const unsigned char*>(hit) - old;
    if (p >= s.pass.relativstart + Reach) return s.pass.Fail(PassInternalError, 3);
    if (Weigh(s, p, 1)) return;
    p++;
  }
}

}  // namespace

int32_t Type3LengthCost(int32_t length) { return lum::LengthFieldBytes(3, length); }

int32_t Type3PositionCost(int64_t position, int64_t relativebase) {
  // 0 <= d <= NearMax3, in one unsigned comparison.
  const bool near = uint64_t(position - relativebase) <= lum::NearMax3;
  return lum::PositionCodeBytes(3, near ? lum::PositionForm::Near : lum::PositionForm::Relative);
}

bool WalkWindow3(Pass& pass, MatchInfo* best) {
  const Run& run = *pass.run;
  const int64_t start = pass.relativstart >= Behind ? pass.relativstart - Behind : 0;
  const int64_t end = std::min<int64_t>(pass.relativstart + Reach, int64_t(run.oldfilelength) - pass.MinBlock3);
  if (end <= start) return false;
  Search s{pass, run, run.newfilemem + pass.newix, int64_t(run.newfilelength) - pass.newix, MatchInfo{0, 0, 0}, 0};
  if (run.oldfileix2mem != nullptr) {
    // At the last position the second key byte is the zero behind the image;
    // no candidate reaches 3 bytes there, since the new file ends.
    const unsigned key = (unsigned(run.newfilemem[pass.newix]) << 8) | run.newfilemem[pass.newix + 1];
    WalkList(s, run.oldfileix2mem, key, 2, start, end);
  } else if (run.oldfileixmem != nullptr) {
    WalkList(s, run.oldfileixmem, run.newfilemem[pass.newix], 1, start, end);
  } else {
    Scan(s, start, end);
  }
  if (s.best.length == 0) return false;
  *best = s.best;
  return true;
}

const MatchInfo* SearchBlock3(Pass& pass) {
  Run& run = *pass.run;
  const int64_t start = pass.relativstart >= Behind ? pass.relativstart - Behind : 0;
  const int64_t end = std::min<int64_t>(pass.relativstart + Reach, int64_t(run.oldfilelength) - pass.MinBlock3);
  if (end <= start) return nullptr;

  if (pass.LastBlockix == pass.newix) {
    pass.BestBlock = pass.LastBlock;
  } else if (run.searchindex.built) {
    MatchInfo found;
    const FinderQuestion question{pass.newix, pass.relativstart, 3, pass.MinBlock3};
    const bool accepted = IndexSearchBlock3(run, question, &found);
#ifdef LUM_CHECK_SEARCH
    MatchInfo walked;
    const bool walkaccepted = WalkWindow3(pass, &walked) && walked.length >= pass.MinBlock3;
    if (!CheckAnswer(question,
                     run.oldfileix2mem != nullptr  ? "second-level lists"
                     : run.oldfileixmem != nullptr ? "first-byte lists"
                                                   : "scan",
                     walkaccepted, walked, accepted, found, &pass.failurereport))
      pass.Fail(PassCheckDifference);
#endif
    if (!accepted) return nullptr;
    pass.BestBlock = found;
  } else {
    MatchInfo found;
    if (!WalkWindow3(pass, &found)) return nullptr;
    pass.BestBlock = found;
  }

  if (pass.BestBlock.length < pass.MinBlock3) return nullptr;
  pass.LastBlock = pass.BestBlock;
  pass.LastBlockix = pass.newix;
  return &pass.BestBlock;
}

}  // namespace lumdelta
