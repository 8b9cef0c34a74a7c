// How lumdelta goes about its searches: sizes at which a finder changes its
// way of answering, and how many passes run side by side. Every setting
// changes only the speed, never an answer or a byte of output; tests and the
// search fuzz target set them to send questions down every way there is.
// A run takes its tuning with its options (lumdelta.h); the finders read it
// from the sources they search (sources.h).
#pragma once

#include <cstdint>

namespace lumdelta {

struct Tuning {
  // Index answers (indexsearch.h): a question whose interval of suffixes
  // holds more than `lightlimit` is heavy and asked piece by piece; pieces of
  // up to `smallpiece` positions are measured position by position.
  int64_t lightlimit = 4096;
  int64_t smallpiece = 512;
  // Intervals of up to `scanlimit` ranks are scanned for their lowest
  // position; larger ones are asked of the wavelet matrix (index.h). Where
  // the index builds the matrix on demand, larger ones are scanned too until
  // the scans add up to `scanbudget` ranks per byte of the index's text: a
  // rank scanned costs about a nanosecond, the matrix some 40 a byte.
  int64_t scanlimit = 2048;
  int64_t scanbudget = 16;
  // Type-3 questions are asked of the window's region (regionsearch.h): one
  // whose walk there passes `regionlimit` positions and runs (a byte
  // measured counting for a sixteenth) is left to the index where there is
  // one; without it the walk goes on, and once such walks have cost
  // `lateindexwork` together, the pass builds the index over the old file
  // (Sources::lateindex) and leaves them to it from then on. 0: a quarter
  // of the old file's length, and at least 2^20.
  int64_t regionlimit = 4096;
  int64_t lateindexwork = 0;
  // List walks of the type-3 window start from where the last walk of the
  // same list stood (lists.h) rather than from the list's head.
  bool listresume = true;
  // Optimiser passes side by side: 0 for as many as the machine has cores.
  int passthreads = 0;
  // Compact entries: ranges of a long new file walked side by side
  // (findcompact.h), and pieces of long differences compressed side by side
  // (compactcodec.h). 0 for as many as the machine has cores. The entry's
  // bytes are the same for every count.
  int compactthreads = 0;
  // A new file of at least twice this many bytes is walked by the compact
  // finder in two halves (findcompact.h).
  int32_t compacthalf = 4 << 20;
  // The bytes the search index may take: it is built in its full form when
  // that fits, else in its compact form (index.h). 0: what the process can
  // still have (common/memory.h) when the index is built.
  int64_t memorybudget = 0;
};

}  // namespace lumdelta
