// The finders' answers from the search index (index.h): for the full finder
// of types 1, 2 and 4 and for the type-3 finder, exactly what their list
// walks answer (findfull.h, findwindow.h), without walking the lists.
//
// Why the answer can be had without meeting every candidate. A walk keeps the
// first of the greatest gain and may end early (the rule is in match.h).
// Costs lie in a narrow band (2 to 11 bytes), so with M the longest match any
// source holds, only candidates of at least M - K bytes (K the width of the
// band) can be the answer or stop the walk; and when no candidate can reach
// the acceptance threshold, nothing can be accepted. The index hands out
// exactly the suffixes that share at least t bytes with the new file: one
// interval of its suffix array.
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
// The type-3 finder asks the window's region first (regionsearch.h), and the
// index only the questions whose walk there would be long.
//
// Reads the sources (the index, the new file, the old file and the tuning);
// changes nothing but the answer, the pass's table of long common prefixes
// (caches.h) and its `answerpath`. Needs no memory beyond a small bounded
// list and that table.
#pragma once

#include <cstdint>
#include <string>

#include "match.h"
#include "pass.h"
#include "sources.h"

namespace lumdelta {

// True, with the accepted match in *best, exactly when the list walk accepts a
// match. The sources' index must be built; for types 1, 2 and 4 it covers the
// patch file exactly when the patch file has lists.
bool IndexAnswerFull(const Sources& sources, Pass& pass, const FinderQuestion& question, MatchInfo* best);
bool IndexAnswerWindow(const Sources& sources, Pass& pass, const FinderQuestion& question, MatchInfo* best);

// Checking builds (LUM_CHECK_SEARCH) ask every question both ways. True when
// the answers agree; otherwise false, with the question, the walk it was
// checked against and both answers in *report (for standard error; the pass
// stops and the run ends with status 15).
bool CheckAnswer(const FinderQuestion& question, const char* walk, bool walkaccepted, const MatchInfo& walked,
                 bool indexaccepted, const MatchInfo& found, std::string* report);

}  // namespace lumdelta
