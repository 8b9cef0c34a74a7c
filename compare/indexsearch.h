// The finders' answers from the search index (index.h): for SearchBlock1 of
// types 1, 2 and 4 and for SearchBlock3, exactly what their list walks answer
// (searchblock1.h, searchblock3.h), without walking the lists.
//
// Why the answer can be had without meeting every candidate. A walk weighs
// candidates in ascending position order, keeps the first of the greatest gain
// (length - cost) and ends early at the first candidate at which the best has
// the cap length. Costs lie in a narrow band (2 to 11 bytes), so with M the
// longest match any source holds, only candidates of at least M - K bytes (K
// the width of the band) can be the answer or stop the walk; and when no
// candidate can reach the acceptance threshold, nothing can be accepted. The
// index hands out exactly the suffixes that share at least t bytes with the new
// file: one interval of its suffix array.
//
// - Light questions (the usual ones): the interval for t holds a few suffixes;
//   they are measured and walked in position order with the list walks' rules.
// - Heavy questions (runs and much repeated data): the interval is large. The
//   source positions are then cut into pieces of constant position cost, and
//   in each piece only the few candidates that can matter are fetched from the
//   wavelet matrix: the first position of each new greatest length (a later
//   candidate of a length already met gains no more), and of the lengths just
//   below a length-field step, which may gain as much.
// The one rule that looks at a candidate whatever its gain, the patch-file walk
// after an early end (its first candidate of 3 bytes ends it unless it gains
// more), is answered by a question of its own.
//
// Reads the index, the new file image and the old and patch file sizes; changes
// nothing but the answer. Needs no memory beyond a small bounded list.
#pragma once

#include <cstdint>
#include <string>

#include "match.h"

namespace lumdelta {

struct Run;

// A finder's question, with everything its answer depends on.
struct FinderQuestion {
  int32_t newix;
  int32_t relativstart;
  int32_t type;      // 1, 2 or 4 for SearchBlock1; 3 for SearchBlock3
  int32_t minblock;  // MinBlock1, or MinBlock3 for type 3
};

// True, with the accepted match in *best, exactly when the list walk accepts a
// match. The run's index must be built; for types 1, 2 and 4 it covers the
// patch file exactly when the patch file has lists.
bool IndexSearchBlock1(Run& run, const FinderQuestion& question, MatchInfo* best);
bool IndexSearchBlock3(Run& run, const FinderQuestion& question, MatchInfo* best);

// Checking builds (LUM_CHECK_SEARCH) ask every question both ways. True when
// the answers agree; otherwise false, with the question, the walk it was
// checked against and both answers in *report (for standard error; the pass
// stops and the run ends with status 15).
bool CheckAnswer(const FinderQuestion& question, const char* walk, bool walkaccepted, const MatchInfo& walked,
                 bool indexaccepted, const MatchInfo& found, std::string* report);

// Tuning: suffixes measured one by one before a question counts as heavy, and
// the size up to which a piece of positions is measured position by position.
// Tests lower them to take every way of answering.
extern int64_t lightlimit;
extern int64_t smallpiece;
// Type-3 window chains: chains longer than `chainlimit` are left to the index,
// and chains are built anew only once `chainshare` questions per chained
// position have been asked since the last build (tests raise it to build
// them at once).
extern int64_t chainlimit;
extern int64_t chainshare;

// How the last question was answered, for tests: 0 rejected at once, 1 light,
// 2 heavy, 3 a walk could end early, 4 type 3 from window chains.
extern thread_local int indexsearchpath;

}  // namespace lumdelta
