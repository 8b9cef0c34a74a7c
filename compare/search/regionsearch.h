// Type-3 answers from the old file around the window alone, without the
// search index over the whole old file: what the type-3 finder asks first
// (MODE 3 builds no index; the optimiser's type-3 passes leave only the
// questions whose walks here would be long to theirs). The answers are
// exactly those of the window walk (findwindow.h).
//
// Why only some positions are measured. An answer is accepted only with at
// least `threshold` bytes, and so gains at least Type3LeastGain(threshold);
// a candidate shorter than `key` = min(8, that gain + 2) bytes gains less
// and can be neither an accepted answer nor stand in the way of one (an
// answer that is refused stays refused either way). So only positions whose
// first `key` bytes are the new file's count:
//
// - Where those bytes are not one byte value repeated, they are the
//   positions of one chain of the window's region (caches.h, WindowRegion),
//   walked newest first and measured; of equal gains the lowest position is
//   kept, as the walk in ascending order keeps the first one.
// - Where the new file's first `key` bytes are one byte value b, repeated
//   rq times in all, the candidates lie in the region's runs of b, and each
//   position p of a run that ends at e has a match length known without
//   measuring: rq while e - p > rq, e - p while e - p < rq, and rq plus what
//   follows both runs where e - p = rq. Per run and stretch of one position
//   cost only a few of them can be the answer (RunCandidates), whatever the
//   length of the run.
//
// A walk in ascending order also ends early, once its best has the longest
// length (0xffffff, match.h); a question with a candidate that long is left
// to that walk (-1 below), which then ends at once or nearly so.
//
// Reads the sources (the old and the new file); changes only the pass's
// region (caches.h) and `answerpath`. The region's tables take about 4.5 MB;
// when they cannot be had, the caller walks the window instead.
#pragma once

#include <cstdint>

#include "match.h"
#include "pass.h"
#include "sources.h"

namespace lumdelta {

// What a walk may cost: a position or run looked at costs 1, a byte measured
// a sixteenth. A walk that would cost more ends.
constexpr int64_t RegionUnlimited = INT64_MAX;
constexpr int RegionOverBudget = -2;

// The type-3 finder's answer to `question` (type 3, threshold the least length
// accepted): 1 with the accepted match in *best, 0 for no match, -1 when the
// region cannot answer it (its tables cannot be had, or a candidate has the
// longest length), and RegionOverBudget when its walk would cost more than
// `budget`. The region's `spent` says what the walk cost.
int RegionAnswerWindow(const Sources& sources, Pass& pass, const FinderQuestion& question, MatchInfo* best,
                       int64_t budget);

// The first position of [from, to) at which a type-3 question with the pass's
// relative base and threshold may be accepted: at every position before it,
// no candidate of the window is as long as the threshold (for a pattern that
// begins with `key` bytes of one value: the window holds no run of it).
// `from` when the region's tables cannot be had; also the first position
// whose walk to find out would cost more than `budget`.
int32_t RegionNoMatchBefore(const Sources& sources, Pass& pass, int32_t from, int32_t to, int64_t budget);

}  // namespace lumdelta
