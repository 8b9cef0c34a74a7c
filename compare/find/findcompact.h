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
#include <vector>

#include "index.h"
#include "pass.h"
#include "sources.h"

namespace lumdelta {

// The raw streams of a compact entry and its number of steps.
struct CompactStreams {
  std::vector<unsigned char> control, differences, literals;
  uint32_t steps = 0;
};

// The index the compact finder reads: over the old file only, in the compact
// form (a little over six bytes per old byte), which answers the same as the
// full form and keeps the finder's peak memory low. False when memory is
// short or the old file is too large for the index.
bool BuildCompactIndex(SearchIndex& ix, const Image& oldfile);

// Fills `out` (emptied first) with the steps that make the new file from the
// old one. Reads sources.oldfile, sources.newfile and sources.index (built by
// BuildCompactIndex; without one, or with an empty old file, the new file
// becomes literal bytes). Shows progress figures, or with the pass's block
// listing one line per step (transcript.h); stops early when the pass is
// stopped, leaving the streams unfinished. Memory the streams cannot have
// fails the pass ("Not enough memory" in pass.failure), as for every pass.
void FindCompactSteps(const Sources& sources, Pass& pass, CompactStreams& out);

}  // namespace lumdelta
