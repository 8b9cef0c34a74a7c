// The coding optimiser (AUTO, AUTO DEEP): encodes the new file once per block
// type 1 to 4 (with DEEP, each with VARY -1, 0 and +1: twelve passes; the
// coding table, codings.h, says which), each pass into an anonymous temporary
// file of its own, keeps the shortest block stream and appends it to the
// patch file.
//
// Each pass (pass.h) starts with an empty match cache and thresholds of its
// own, mingain = 3 + v and minlength = 10 + v, whatever VARY said, and prints
// its pass line. Passes run side by side on a pool of threads (as many as the
// machine has cores or the tuning says, fewer when memory is short), each
// from the same start, reading only the sources. Their results are taken in
// pass order exactly as if the passes had run one after another:
// - the keep rule: a pass replaces the kept result only when its size is
//   strictly smaller, so of equal sizes the earlier pass stays;
// - the early stop: after every pass the run stops when the kept result is
//   made only of copies (EncodedStream.onlycopies, set by the type-1 encoder;
//   a pass of another type carries the flag of the last type-1 pass), and
//   passes that the one-after-another run would not have made are cancelled
//   and discarded.
// The output is that of the one-after-another run: the running pass's
// progress shows live, a later pass's lines wait until the earlier ones are
// printed.
//
// Sets the run's kept result (run.kept; its stream ends up behind the
// placeholder entry header in the patch file). Temporary files are created
// where TMPDIR says and are gone when closed or when the process ends; all but
// the kept one are closed before the run goes on. Failures are recorded
// (messages.h) in pass order, as the passes one after another would meet
// them, and Optimise returns false: a temporary file that cannot be created,
// a pass's own failure, a failed read of the kept stream or write of the
// patch file. The copy into the patch file goes through the working buffer.
#pragma once

namespace lumdelta {

struct Run;

// Runs the passes of the run's coding and appends the kept stream to its
// patch file.
bool Optimise(Run& run);

}  // namespace lumdelta
