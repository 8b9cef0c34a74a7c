#include "findfull.h"

#include <algorithm>

#include "fields.h"
#include "format.h"
#include "index.h"
#include "indexsearch.h"
#include "lists.h"
#include "messages.h"

namespace lumdelta {

namespace {

struct Walk {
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
bool Weigh(Walk& s, int32_t type, const unsigned char* source, int64_t sourcelength, int64_t offset,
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

bool WalkFullLists(const Sources& sources, const Pass& pass, int32_t type, MatchInfo* best) {
  const Image& old = sources.oldfile;
  const Image& patch = sources.patchfile;
  const Image& fresh = sources.newfile;
  Walk s{pass, fresh.bytes + pass.newposition, FullMatchCap(type), int64_t(fresh.length) - pass.newposition,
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

int32_t FullNoMatchBefore(const Sources& sources, Pass& pass, int32_t type, int32_t from, int32_t to) {
  if (sources.index == nullptr) return from;
  // As the index answers (indexsearch.cpp): no match where fewer than
  // `reject` bytes are left, nor where no source holds the q-gram.
  SearchIndex& ix = *sources.index;
  int32_t least = 0, most = 0;
  CostBand(type, ix.patchend > ix.oldlength, &least, &most);
  const int64_t reject = std::max<int64_t>(3, int64_t(pass.mingain) + least);
  if (reject > FullMatchCap(type)) return to;
  const int64_t last = std::min<int64_t>(to, int64_t(sources.newfile.length) - reject + 1);
  if (last <= from) return to;
  const int64_t first =
      FirstMayOccur(ix, sources.newfile.bytes, from, last, int32_t(std::min<int64_t>(reject, 8)));
  return first == last ? to : int32_t(first);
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
