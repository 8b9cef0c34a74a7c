#include "findfull.h"

#include <algorithm>

#include "fields.h"
#include "format.h"
#include "indexsearch.h"
#include "lists.h"
#include "messages.h"

namespace lumdelta {

namespace {

struct Search {
  const Pass& pass;
  const unsigned char* pattern;  // the new file's bytes from pass.newposition
  int32_t cap;
  int64_t newleft;
  MatchInfo best;
  int32_t bestgain;
};

// Measures the candidate at `offset` of `source` (whose length is
// `sourcelength`), of which `known` bytes are known to be equal, and weighs it.
// Returns true when the walk is to end: the best has the cap length.
bool Weigh(Search& s, int32_t type, const unsigned char* source, int64_t sourcelength, int64_t offset,
           int64_t position, int32_t known, bool inpatch) {
  // Source positions and the relative base behind a match are signed 32-bit
  // numbers: a match may not run past 2^31 - 1 in the joint position space.
  const int64_t limit = std::min<int64_t>({sourcelength - offset, s.newleft, s.cap, lum::MaxFileLength - position});
  if (limit < 3) return false;
  const int32_t length = MatchLength(source + offset, s.pattern, known, int32_t(limit));
  if (length < 3) return false;
  const int32_t cost = inpatch ? PatchFileCost(type, length, position, s.pass.relativebase)
                               : OldFileCost(type, length, position, s.pass.relativebase);
  const int32_t gain = length - cost;
  if (s.best.length == 0 || gain > s.bestgain) {
    s.best = MatchInfo{length, int32_t(position), cost};
    s.bestgain = gain;
  }
  return s.best.length == s.cap;
}

// The list of the pattern's key in the table of `lists` that is filled (pair
// heads first, then byte heads): its first node reference, and in `known` how
// many bytes every node on it shares with the pattern. 0 without lists.
uint32_t ListOf(const FileLists* lists, const unsigned char* pattern, int32_t* known) {
  if (lists == nullptr) return 0;
  if (lists->pairheads != nullptr) {
    *known = 2;
    // At the last position the second key byte is the zero behind the image;
    // no candidate reaches 3 bytes there, since the new file ends.
    return lists->pairheads[(unsigned(pattern[0]) << 8) | pattern[1]].first;
  }
  if (lists->byteheads != nullptr) {
    *known = 1;
    return lists->byteheads[pattern[0]].first;
  }
  return 0;
}

}  // namespace

int32_t FullMatchCap(int32_t type) { return type == 2 ? lum::MaxBlockLength2 : MatchCap; }

int32_t OldLengthCost(int32_t type, int32_t length) { return lum::LengthFieldBytes(type, length); }

// The bytes of the position code the encoder writes (lum::PositionCodeBytes),
// tested form by form in line: this runs for every candidate.
int32_t OldPositionCost(int32_t type, int64_t position, int64_t relativebase) {
  const int64_t d = position - relativebase;
  // Type 2 counts its escape and u32 as 4 bytes where 7 are written.
  if (type == 2) return (d >= lum::RelativeMin && d <= lum::RelativeMax2) ? 2 : position <= lum::Absolute24Max2 ? 3 : 4;
  // uint64_t(d): 0 <= d <= the near range's end in one comparison.
  if (uint64_t(d) <= (type == 4 ? lum::NearMax4 : lum::NearMax1)) return 1;
  return (d >= lum::RelativeMin && d <= lum::RelativeMax) ? 3 : position <= lum::Absolute24Max ? 4 : 5;
}

int32_t PatchLengthCost(int32_t type, int32_t length) {
  // Less for a length the head byte holds alone.
  switch (type) {
    case 1: return length <= lum::ShortLengthMax ? -2 : 0;
    case 2: return length <= lum::ShortLengthMax2 ? -1 : 0;
    default: return length <= lum::ShortLengthMax4 ? -2 : 0;
  }
}

int32_t PatchPositionCost(int32_t type, int64_t position, int64_t relativebase) {
  const int64_t d = position - relativebase;
  // Within type 2's relative reach, in every type.
  const bool nearby = d >= lum::RelativeMin && d <= lum::RelativeMax2;
  const bool low = position <= PatchLowPosition;
  switch (type) {
    case 1: return 7 - (low ? 1 : 0) - (nearby ? 2 : 0);
    case 2: return 9 - (low ? 4 : 0) - (nearby ? 2 : 0);
    default: return 7 - (nearby ? 2 : 0);
  }
}

int32_t OldFileCost(int32_t type, int32_t length, int64_t position, int64_t relativebase) {
  return OldLengthCost(type, length) + OldPositionCost(type, position, relativebase);
}

int32_t PatchFileCost(int32_t type, int32_t length, int64_t position, int64_t relativebase) {
  return PatchLengthCost(type, length) + PatchPositionCost(type, position, relativebase);
}

void CostBand(int32_t type, bool withpatch, int32_t* least, int32_t* most) {
  // Old file: type 2 from 1 + 2 to 2 + 4 bytes, types 1 and 4 from 1 + 1 to 6 + 5.
  *least = type == 2 ? 3 : 2;
  *most = type == 2 ? 6 : 11;
  if (withpatch) {
    // Patch file: type 1 from 2 to 7, type 2 from 2 to 9, type 4 from 3 to 7.
    *least = std::min(*least, type == 4 ? 3 : 2);
    *most = std::max(*most, type == 2 ? 9 : 7);
  }
}

bool WalkFullLists(const Sources& sources, const Pass& pass, int32_t type, MatchInfo* best) {
  const Image& old = sources.oldfile;
  const Image& patch = sources.patchfile;
  const Image& fresh = sources.newfile;
  Search s{pass, fresh.bytes + pass.newposition, FullMatchCap(type), int64_t(fresh.length) - pass.newposition,
           MatchInfo{0, 0, 0}, 0};
  const FileLists* oldlists = sources.lists != nullptr ? &sources.lists->oldfile : nullptr;
  const FileLists* patchlists = sources.lists != nullptr ? &sources.lists->patchfile : nullptr;
  int32_t known = 0;
  bool end = false;
  for (uint32_t ref = ListOf(oldlists, s.pattern, &known); ref != 0 && !end; ref = oldlists->nodes[ref - 1].next) {
    const int64_t p = oldlists->nodes[ref - 1].position;
    end = Weigh(s, type, old.bytes, old.length, p, p, known, false);
  }
  end = false;
  for (uint32_t ref = ListOf(patchlists, s.pattern, &known); ref != 0 && !end;
       ref = patchlists->nodes[ref - 1].next) {
    const int64_t k = patchlists->nodes[ref - 1].position;
    end = Weigh(s, type, patch.bytes, patch.length, k, int64_t(old.length) + k, known, true);
  }
  if (s.best.length == 0) return false;
  *best = s.best;
  return true;
}

const MatchInfo* FindFull(const Sources& sources, Pass& pass, int32_t type) {
  if (pass.cache.newposition == pass.newposition) {
    pass.best = pass.cache.match;
  } else if (sources.index != nullptr) {
    MatchInfo found;
    const FinderQuestion question{pass.newposition, pass.relativebase, type, pass.mingain};
    const bool accepted = IndexAnswerFull(sources, pass, question, &found);
#ifdef LUM_CHECK_SEARCH
    MatchInfo walked;
    const bool walkaccepted =
        WalkFullLists(sources, pass, type, &walked) && walked.length - walked.cost >= pass.mingain;
    if (!CheckAnswer(question, sources.lists->oldfile.pairheads != nullptr ? "pair lists" : "byte lists",
                     walkaccepted, walked, accepted, found, &pass.checkreport))
      lum::Fail(pass.failure, message::SearchCheckFailed);
#endif
    if (!accepted) return nullptr;
    pass.best = found;
  } else {
    MatchInfo found;
    if (!WalkFullLists(sources, pass, type, &found)) return nullptr;
    pass.best = found;
  }
  if (pass.best.length - pass.best.cost < pass.mingain) return nullptr;
  pass.cache = MatchCache{pass.best, pass.newposition};
  return &pass.best;
}

}  // namespace lumdelta
