// The finder of the compact coding (codec/compactformat.h): it describes the
// new file as steps over the old file, each an approximate copy (old bytes
// plus a byte-wise difference), then literal bytes, then a jump of the
// old-file position, and writes the three raw streams of the entry: control
// numbers, difference bytes, literal bytes. Compressing them is the codec's
// business, not this one's.
//
// How the steps are found: the search index over the old file gives the
// longest exact match at a new-file position. A walk over the new file keeps
// the alignment (old position minus new position) of the last copy and moves
// to a new one only where an exact match beats what the current alignment
// already gives there by a margin. Between two alignments, the earlier copy is
// extended forwards and the later one backwards while at least half their
// bytes agree, and where the two overlap they are split where the difference
// bytes cost least; what neither covers becomes literal bytes. Where the
// current alignment goes on agreeing, the walk moves on without asking the
// index at every byte.
//
// A long new file is walked in two halves side by side, each starting as
// the file's start does (Tuning::compacthalf).
//
// Every choice depends only on the two files' bytes: the same steps on every
// host, every run and every thread count.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "index.h"
#include "pass.h"
#include "prediction.h"
#include "sources.h"

namespace lumdelta {

// A step as the streams hold it: `copy` bytes of the new file from
// `newstart` on made from the old file's from `oldstart` on, then `literal`
// bytes as they are.
struct CompactStep {
  int32_t newstart, copy, oldstart, literal;
};

// The raw streams of a compact entry and its steps, with the steps' copies
// in step order (what a prediction maps by).
struct CompactStreams {
  std::vector<unsigned char> control, differences, literals;
  uint32_t steps = 0;
  std::vector<CompactStep> list;
  std::vector<lum::exe::Copy> copies;
};

// A stretch of the new file made otherwise than the walk found it: from the
// old file's bytes from `oldstart` on, or literal bytes where oldstart < 0.
struct GivenPiece {
  int32_t newstart, length, oldstart;
};

// The index the compact finder reads: over the old file only, in the compact
// form (a little over six bytes per old byte), which answers the same as the
// full form and keeps the finder's peak memory low. False when memory is
// short or the old file is too large for the index.
bool BuildCompactIndex(SearchIndex& ix, const Image& oldfile);

// How FindCompactSteps walks: the old file's bytes it compares the new
// ones with, and its share of the progress figure when it is one of several
// walks over the same new file.
struct CompactWalk {
  // The old file's bytes as the walk compares them with the new ones, or
  // null for the old file itself: a prediction of its references
  // (prediction.h), so that a function is copied from its own old version,
  // whose references moved, rather than from one that happens to match.
  const unsigned char* view = nullptr;
  int number = 0, walks = 1;  // its figures go from number / walks to (number + 1) / walks
  // Stretches of the new file not to walk ([first, second), ascending and
  // apart): they become literal bytes, for GiveCompactSteps to make
  // otherwise (tables.h).
  std::vector<std::pair<int32_t, int32_t>> skip;
  bool quiet = false;  // no progress figures
};

// Fills `out` (emptied first) with the steps that make the new file from the
// old one. Reads sources.oldfile, sources.newfile and sources.index (built by
// BuildCompactIndex; without one, or with an empty old file, the new file
// becomes literal bytes). Shows progress figures unless the pass lists its
// blocks (its encoder lists the steps it keeps); stops early when the pass
// is stopped, leaving the streams unfinished. Memory the streams cannot have
// fails the pass ("Not enough memory" in pass.failure), as for every pass.
// The differences written are the new bytes minus the old file's, whatever
// the walk compared them with.
void FindCompactSteps(const Sources& sources, Pass& pass, CompactStreams& out, const CompactWalk& walk = CompactWalk());

// The block listing of an entry: a line per step of `streams`
// (transcript.h).
void ListCompactSteps(Pass& pass, const CompactStreams& streams);

// The streams of `found`'s steps with the stretches of `given` (ascending and
// apart, inside the new file) made by their pieces instead, into `out`.
// Memory the streams cannot have fails the pass.
void GiveCompactSteps(const Sources& sources, Pass& pass, const CompactStreams& found,
                      const std::vector<GivenPiece>& given, CompactStreams& out);

}  // namespace lumdelta
