#include "searchblock1.h"

#include <algorithm>

#include "fields.h"
#include "format.h"
#include "index.h"
#include "indexsearch.h"
#include "lists.h"
#include "pass.h"
#include "state.h"

namespace lumdelta {

namespace {

struct Search {
  const Pass& pass;
  const unsigned char* pattern;  // the new file's bytes from pass.newix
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
  const int32_t cost = inpatch ? PatchFileCost(type, length, position, s.pass.relativstart)
                               : OldFileCost(type, length, position, s.pass.relativstart);
  const int32_t gain = length - cost;
  if (s.best.length == 0 || gain > s.bestgain) {
    s.best = MatchInfo{length, int32_t(position), cost};
    s.bestgain = gain;
  }
  return s.best.length == s.cap;
}

// The list of `key` in the table that is filled: second-level heads first, then
// first-byte heads. Returns the first node reference and sets `known`.
uint32_t ListOf(const ListHead* ix2, const ListHead* ix, const unsigned char* pattern, int32_t* known) {
  if (ix2 != nullptr) {
    *known = 2;
    // At the last position the second key byte is the zero behind the image;
    // no candidate reaches 3 bytes there, since the new file ends.
    return ix2[(unsigned(pattern[0]) << 8) | pattern[1]].first;
  }
  if (ix != nullptr) {
    *known = 1;
    return ix[pattern[0]].first;
  }
  return 0;
}

}  // namespace

int32_t MatchCap1(int32_t type) { return type == 2 ? lum::MaxBlockLength2 : MatchCap; }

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

bool WalkLists1(const Pass& pass, int32_t type, MatchInfo* best) {
  const Run& run = *pass.run;
  Search s{
      pass, run.newfilemem + pass.newix, MatchCap1(type), int64_t(run.newfilelength) - pass.newix, MatchInfo{0, 0, 0},
      0};
  int32_t known = 0;
  bool end = false;
  for (uint32_t ref = ListOf(run.oldfileix2mem, run.oldfileixmem, s.pattern, &known); ref != 0 && !end;
       ref = run.oldfilenodemem[ref - 1].next) {
    const int64_t p = run.oldfilenodemem[ref - 1].position;
    end = Weigh(s, type, run.oldfilemem, run.oldfilelength, p, p, known, false);
  }
  end = false;
  for (uint32_t ref = ListOf(run.patchfileix2mem, run.patchfileixmem, s.pattern, &known); ref != 0 && !end;
       ref = run.patchfilenodemem[ref - 1].next) {
    const int64_t k = run.patchfilenodemem[ref - 1].position;
    end = Weigh(s, type, run.patchfilemem, run.patchfilelength, k, int64_t(run.oldfilelength) + k, known, true);
  }
  if (s.best.length == 0) return false;
  *best = s.best;
  return true;
}

const MatchInfo* SearchBlock1(Pass& pass, int32_t type) {
  Run& run = *pass.run;
  if (pass.LastBlockix == pass.newix) {
    pass.BestBlock = pass.LastBlock;
  } else if (run.searchindex.built) {
    MatchInfo found;
    const FinderQuestion question{pass.newix, pass.relativstart, type, pass.MinBlock1};
    const bool accepted = IndexSearchBlock1(run, question, &found);
#ifdef LUM_CHECK_SEARCH
    MatchInfo walked;
    const bool walkaccepted = WalkLists1(pass, type, &walked) && walked.length - walked.cost >= pass.MinBlock1;
    if (!CheckAnswer(question, run.oldfileix2mem != nullptr ? "second-level lists" : "first-byte lists", walkaccepted,
                     walked, accepted, found, &pass.failurereport))
      pass.Fail(PassCheckDifference);
#endif
    if (!accepted) return nullptr;
    pass.BestBlock = found;
  } else {
    MatchInfo found;
    if (!WalkLists1(pass, type, &found)) return nullptr;
    pass.BestBlock = found;
  }
  if (pass.BestBlock.length - pass.BestBlock.cost < pass.MinBlock1) return nullptr;
  pass.LastBlock = pass.BestBlock;
  pass.LastBlockix = pass.newix;
  return &pass.BestBlock;
}

}  // namespace lumdelta
