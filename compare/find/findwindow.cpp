#include "findwindow.h"

#include <algorithm>
#include <cstring>

#include "fields.h"
#include "index.h"
#include "indexsearch.h"
#include "lists.h"
#include "messages.h"
#include "regionsearch.h"

namespace lumdelta {

namespace {

struct Walk {
  const Image& old;
  Pass& pass;
  const unsigned char* pattern;  // the new file's bytes from pass.newposition
  int64_t newleft;
  MatchInfo best;
  int32_t bestgain;
};

// Measures the candidate at p, of which `known` bytes are known to be equal,
// and weighs it by gain. Returns true when the walk is to end (best at the cap).
bool Weigh(Walk& s, int64_t p, int32_t known) {
  const int64_t limit = std::min<int64_t>({int64_t(s.old.length) - p, s.newleft, MatchCap});
  if (limit < 3) return false;
  const int32_t length = MatchLength(s.old.bytes + p, s.pattern, known, int32_t(limit));
  if (length < 3) return false;
  const int32_t cost = Type3LengthCost(length) + Type3PositionCost(p, s.pass.relativebase);
  const int32_t gain = length - cost;
  if (s.best.length == 0 || gain > s.bestgain) {
    s.best = MatchInfo{length, int32_t(p), cost};
    s.bestgain = gain;
  }
  return s.best.length == MatchCap;
}

// An internal error: a candidate the coding cannot reach.
void Unreachable(Pass& pass, const char* number) { lum::Fail(pass.failure, message::InternalError, number); }

// Nodes below the window start are passed over, and the walk ends at the first
// node at or beyond its end. A candidate out of the coding's reach stops the
// pass with internal error 4.
void WalkList(const Sources& sources, Walk& s, const ListHead* heads, unsigned key, int32_t known,
              const Window& window) {
  const ListNode* nodes = sources.lists->oldfile.nodes;
  for (uint32_t ref = FirstAtOrAfter(sources, heads, key, window.start, s.pass.resume); ref != 0;
       ref = nodes[ref - 1].next) {
    const int64_t p = nodes[ref - 1].position;
    if (p >= window.end) return;
    if (p >= s.pass.relativebase + Type3Reach) return Unreachable(s.pass, "4");
    if (Weigh(s, p, known)) return;
  }
}

// The same by scanning the window; internal error 3 out of reach.
void Scan(Walk& s, const Window& window) {
  const unsigned char first = s.pattern[0];
  const unsigned char* old = s.old.bytes;
  int64_t p = window.start;
  while (p < window.end) {
    const void* hit = memchr(old + p, first, size_t(window.end - p));
    if (hit == nullptr) return;
    p = static_cast<const unsigned char*>(hit) - old;
    if (p >= s.pass.relativebase + Type3Reach) return Unreachable(s.pass, "3");
    if (Weigh(s, p, 1)) return;
    p++;
  }
}

// Type-3 answers come from the window's region, unless the old file has
// lists and no index: they are built only when memory was short for the
// index, and walking them needs nothing more. The checking build asks the
// region always, so that its answers are checked against the lists it
// builds.
bool AnswersFromRegion(const Sources& sources) {
  if (sources.index != nullptr) return true;
#ifndef LUM_CHECK_SEARCH
  const FileLists* lists = sources.lists != nullptr ? &sources.lists->oldfile : nullptr;
  if (lists != nullptr && (lists->pairheads != nullptr || lists->byteheads != nullptr)) return false;
#endif
  return true;
}

// The sources with the index a type-3 question that walks long goes to: the
// sources' own, or their late index once built (null: none).
SearchIndex* IndexFor(const Sources& sources) {
  if (sources.index != nullptr) return sources.index;
  return sources.lateindex != nullptr && sources.lateindex->built ? sources.lateindex : nullptr;
}

// Builds the sources' late index over the old file, once per pass, when the
// pass's long walks have cost more than the tuning allows.
void BuildLateIndex(const Sources& sources, Pass& pass) {
  WindowRegion& region = pass.region;
  if (sources.lateindex == nullptr || region.lateindextried) return;
  const int64_t work = sources.tuning.lateindexwork != 0
                           ? sources.tuning.lateindexwork
                           : std::max<int64_t>(int64_t(1) << 20, int64_t(sources.oldfile.length) / 4);
  if (region.longwork < work) return;
  region.lateindextried = true;
  BuildSearchIndex(*sources.lateindex, sources.oldfile, Image{}, false,
                   FittingIndexForm(sources.oldfile.length, sources.tuning.memorybudget), MatrixBuild::OnDemand);
}

// The answer from the window's region, else from the index (the sources' own
// or, once the walks have been long enough, the late one); -1 where neither
// answers (the walk does).
int Answer(const Sources& sources, Pass& pass, const FinderQuestion& question, MatchInfo* found) {
  if (!AnswersFromRegion(sources)) return -1;
  SearchIndex* index = IndexFor(sources);
  int answer = RegionAnswerWindow(sources, pass, question, found, sources.tuning.regionlimit);
  if (answer == RegionOverBudget && index == nullptr) {
    answer = RegionAnswerWindow(sources, pass, question, found, RegionUnlimited);
    pass.region.longwork += pass.region.spent;
    BuildLateIndex(sources, pass);
  }
  if (answer >= 0 || index == nullptr) return answer;
  Sources withindex = sources;
  withindex.index = index;
  return int(IndexAnswerWindow(withindex, pass, question, found));
}

}  // namespace

bool WalkWindow(const Sources& sources, Pass& pass, MatchInfo* best) {
  const Window window = Type3Window(pass.relativebase, sources.oldfile.length, pass.minlength);
  if (window.end <= window.start) return false;
  const Image& fresh = sources.newfile;
  Walk s{sources.oldfile, pass, fresh.bytes + pass.newposition, int64_t(fresh.length) - pass.newposition,
           MatchInfo{0, 0, 0}, 0};
  const FileLists* lists = sources.lists != nullptr ? &sources.lists->oldfile : nullptr;
  if (lists != nullptr && lists->pairheads != nullptr) {
    // At the last position the second key byte is the zero behind the image;
    // no candidate reaches 3 bytes there, since the new file ends.
    const unsigned key = (unsigned(s.pattern[0]) << 8) | s.pattern[1];
    WalkList(sources, s, lists->pairheads, key, 2, window);
  } else if (lists != nullptr && lists->byteheads != nullptr) {
    WalkList(sources, s, lists->byteheads, s.pattern[0], 1, window);
  } else {
    Scan(s, window);
  }
  if (s.best.length == 0) return false;
  *best = s.best;
  return true;
}

int32_t WindowNoMatchBefore(const Sources& sources, Pass& pass, int32_t from, int32_t to) {
  return AnswersFromRegion(sources) ? RegionNoMatchBefore(sources, pass, from, to, sources.tuning.regionlimit)
                                    : from;
}

const MatchInfo* FindInWindow(const Sources& sources, Pass& pass) {
  const Window window = Type3Window(pass.relativebase, sources.oldfile.length, pass.minlength);
  if (window.end <= window.start) return nullptr;

  if (pass.cache.newposition == pass.newposition) {
    pass.best = pass.cache.match;
  } else {
    const FinderQuestion question{pass.newposition, pass.relativebase, 3, pass.minlength};
    MatchInfo found;
    const int answer = Answer(sources, pass, question, &found);
    bool accepted = answer == 1;
    if (answer < 0) accepted = WalkWindow(sources, pass, &found) && found.length >= pass.minlength;
#ifdef LUM_CHECK_SEARCH
    if (answer >= 0) {
      MatchInfo walked;
      const bool walkaccepted = WalkWindow(sources, pass, &walked) && walked.length >= pass.minlength;
      const FileLists* lists = sources.lists != nullptr ? &sources.lists->oldfile : nullptr;
      if (!CheckAnswer(question,
                       lists != nullptr && lists->pairheads != nullptr   ? "pair lists"
                       : lists != nullptr && lists->byteheads != nullptr ? "byte lists"
                                                                         : "scan",
                       walkaccepted, walked, accepted, found, &pass.checkreport))
        lum::Fail(pass.failure, message::SearchCheckFailed);
    }
#endif
    if (!accepted) return nullptr;
    pass.best = found;
  }

  if (pass.best.length < pass.minlength) return nullptr;
  pass.cache = MatchCache{pass.best, pass.newposition};
  return &pass.best;
}

}  // namespace lumdelta
