// Coding optimiser (AUTO, AUTO DEEP): encodes the new file once per block type
// 1 to 4 (with DEEP, each with VARY -1, 0 and +1: twelve passes), each pass
// into an anonymous temporary file of its own, keeps the shortest block stream
// and appends it to the patch file.
//
// Each pass (pass.h) starts with an empty match cache and MinBlock1 = 3 + v,
// MinBlock3 = 10 + v, whatever VARY said, and prints its pass line. Passes run
// side by side on a pool of threads (as many as the machine has cores, fewer
// when memory is short), each from the same start, reading only the
// run's state. Their results are taken in pass order exactly as if the
// passes had run one after another: a pass replaces the kept result only when
// its size is strictly smaller, so of equal sizes the earlier pass stays;
// after every pass the run stops early when the kept result carries
// BlockData.identical (set by the type-1 encoder when it wrote no data block;
// a pass of another type carries the flag of the last type-1 pass), and passes
// that the one-after-another run would not have made are cancelled and
// discarded. Standard output is that of the one-after-another run: the
// running pass's progress shows live, a later pass's lines wait until the
// earlier ones are printed.
//
// Reads and changes BlockDataA (the kept result; its stream ends up behind the
// placeholder entry header in `patchfile`). Temporary files are created where
// TMPDIR says and are gone when closed or when the process ends; all but the
// kept one are closed before the run goes on. Failures are recorded (state.h)
// with the delete flag, in pass order, as the passes one after another would
// meet them, and Optimise returns false:
// "Cannot open temporary file.", a pass's internal error, "Error while reading
// temporary file", "Error while writing %s\n". The copy into the patch file
// goes through the working buffer.
#pragma once

#include <cstdint>
#include <cstdio>

namespace lumdelta {

struct Run;

// Runs the passes of the run's coding (its `deep` and `verbosemode`) and
// appends the kept stream to its `patchfile`. Sets *type to the block type of
// the kept result (BlockDataA.mode).
bool Optimise(Run& run, uint32_t* type);

// Passes that run side by side: 0 (the default) for as many as the machine has
// cores. Tests set it.
extern int passthreads;

}  // namespace lumdelta
