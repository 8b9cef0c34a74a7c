#include "searchblock3.h"

#include <algorithm>
#include <cstring>

#include "index.h"
#include "indexsearch.h"
#include "lists.h"
#include "lumdelta.h"

namespace lumdelta {

namespace {

// Positions from relativstart + Reach on cannot be coded in type 3.
constexpr int64_t Reach = 0xbfff;
constexpr int64_t Behind = 0x4000;

struct Search {
  int64_t newleft;
  MatchInfo best;
  int32_t bestgain;
};

int32_t Cost(int32_t length, int64_t p) { return Type3LengthCost(length) + Type3PositionCost(p, relativstart); }

// Measures the candidate at p, of which `known` bytes are known to be equal,
// and weighs it by gain. Returns true when the walk is to end (best at the cap).
bool Weigh(Search& s, int64_t p, int32_t known) {
  const int64_t limit = std::min<int64_t>({int64_t(oldfilelength) - p, s.newleft, MatchCap});
  if (limit < 3) return false;
  const int32_t length = MatchLength(oldfilemem + p, newfilemem + newix, known, int32_t(limit));
  if (length < 3) return false;
  const int32_t cost = Cost(length, p);
  const int32_t gain = length - cost;
  if (s.best.length == 0 || gain > s.bestgain) {
    s.best = MatchInfo{length, int32_t(p), cost};
    s.bestgain = gain;
  }
  return s.best.length == MatchCap;
}

// Nodes below the window start are passed over, and the walk ends at the first
// node at or beyond its end.
void WalkList(Search& s, const ListHead* heads, unsigned key, int32_t known, int64_t start, int64_t end) {
  for (uint32_t ref = FirstAtOrAfter(heads, key, start); ref != 0; ref = oldfilenodemem[ref - 1].next) {
    const int64_t p = oldfilenodemem[ref - 1].position;
    if (p >= end) return;
    if (p >= relativstart + Reach) InternalError(4);
    if (Weigh(s, p, known)) return;
  }
}

void Scan(Search& s, int64_t start, int64_t end) {
  const unsigned char first = newfilemem[newix];
  int64_t p = start;
  while (p < end) {
    const void* hit = memchr(oldfilemem + p, first, size_t(end - p));
    if (hit == nullptr) return;
    p = static_cast<const unsigned char*>(hit) - oldfilemem;
    if (p >= relativstart + Reach) InternalError(3);
    if (Weigh(s, p, 1)) return;
    p++;
  }
}

}  // namespace

int32_t Type3LengthCost(int32_t length) { return length <= 127 ? 1 : length <= 0xffff ? 3 : 6; }

int32_t Type3PositionCost(int64_t position, int64_t relativebase) {
  return (position >= relativebase && position < relativebase + 255) ? 1 : 3;
}

bool WalkWindow3(MatchInfo* best) {
  const int64_t start = relativstart >= Behind ? relativstart - Behind : 0;
  const int64_t end = std::min<int64_t>(relativstart + Reach, int64_t(oldfilelength) - MinBlock3);
  if (end <= start) return false;
  Search s{int64_t(newfilelength) - newix, MatchInfo{0, 0, 0}, 0};
  if (oldfileix2mem != nullptr) {
    // At the last position the second key byte is the zero behind the image;
    // no candidate reaches 3 bytes there, since the new file ends.
    const unsigned key = (unsigned(newfilemem[newix]) << 8) | newfilemem[newix + 1];
    WalkList(s, oldfileix2mem, key, 2, start, end);
  } else if (oldfileixmem != nullptr) {
    WalkList(s, oldfileixmem, newfilemem[newix], 1, start, end);
  } else {
    Scan(s, start, end);
  }
  if (s.best.length == 0) return false;
  *best = s.best;
  return true;
}

const MatchInfo* SearchBlock3() {
  const int64_t start = relativstart >= Behind ? relativstart - Behind : 0;
  const int64_t end = std::min<int64_t>(relativstart + Reach, int64_t(oldfilelength) - MinBlock3);
  if (end <= start) return nullptr;

  if (LastBlockix == newix) {
    BestBlock = LastBlock;
  } else if (searchindex.built) {
    MatchInfo found;
    const FinderQuestion question{newix, relativstart, 3, MinBlock3};
    const bool accepted = IndexSearchBlock3(question, &found);
#ifdef LUM_CHECK_SEARCH
    MatchInfo walked;
    const bool walkaccepted = WalkWindow3(&walked) && walked.length >= MinBlock3;
    CheckAnswer(question,
                oldfileix2mem != nullptr ? "second-level lists" : oldfileixmem != nullptr ? "first-byte lists" : "scan",
                walkaccepted, walked, accepted, found);
#endif
    if (!accepted) return nullptr;
    BestBlock = found;
  } else {
    MatchInfo found;
    if (!WalkWindow3(&found)) return nullptr;
    BestBlock = found;
  }

  if (BestBlock.length < MinBlock3) return nullptr;
  LastBlock = BestBlock;
  LastBlockix = newix;
  return &BestBlock;
}

}  // namespace lumdelta
