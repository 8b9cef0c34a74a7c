// Block decoder of lumfix: rebuilds the new file from the selected entry's
// block stream.
//
// Reads from the run (fixrun.h): patchfile positioned at the block stream;
// oldfile at any position; newfile open for writing and empty; oldfilelength
// and patchfilelength as measured at the start of the pass; patchsize, type
// (1..4) and blocks of the entry; relativstart 0; newfilelimit; the calling
// thread's working buffer. Writes all `blocks` blocks' bytes to newfile in
// order and moves relativstart. Copies go through the working buffer and two
// read-ahead windows of 32 KB that the call allocates, so a block needs no
// memory of its own.
//
// Returns false with the run's failure set: a field or literal that lies
// beyond the end of the patch file ("Error while reading %s"), a position out
// of range, a failed seek, a short read of a source or a short write, a
// stream whose output would pass newfilelimit, and a shortage of memory for
// the windows. The work of a call is thus bounded by the patch file's size and
// that limit. Nothing here prints or ends the process.
#pragma once

#include "fixrun.h"

namespace lumfix {

bool DecodeBlocks(Run& run);

}  // namespace lumfix
