// lumdelta: the compare program's driver. Compares an old file with a new file
// and appends one entry, the new file as a stream of match and data blocks, to
// a patch file that it creates or extends.
//
// This header holds the driver and what its parts report failures through;
// the run's state it sets up is in state.h, what a pass changes in pass.h.
// Each run has a record of its own, so runs on different files may go on at
// the same time on different threads. Nothing here ends the process or
// installs a signal handler: the program's main does that.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "output.h"
#include "state.h"

namespace lumdelta {

struct Pass;

struct Options {
  long modenumber = QuickMode;
  bool deep = false;     // with AUTO: each coding with VARY -1, 0 and +1
  long vary = 0;         // quick mode and MODE: below -3 counts as -3
  bool verbose = false;  // VERBOSE
};

// Runs lumdelta on the three files with `options`; all output goes to `out`.
// Returns the exit status of the program: 0 after "Finished.", 5 for an old
// file that already has an entry or a patch file that is one of the inputs,
// 10 when a file cannot be opened or is not a regular file, 15 for every other
// failure. On a failure `*printed` (when not null) gets what the run printed
// for it, and the run ends so:
// - when it fails after it began to append to a patch file that already
//   held entries, it writes back its header and cuts it back, so it is byte
//   for byte as the run found it (less the bytes of an interrupted run that it
//   had cut off);
// - a failure after the run began to write removes a patch file that held no
//   data when the run began, but only while its name (through links) still
//   leads to that regular file.
// The patch file stays locked until this is done. Allocates the calling
// thread's working buffer and releases it, with all other memory, at the end.
int LumDelta(const char* oldname, const char* newname, const char* patchname, const Options& options,
             lum::Output& out, std::string* printed);

// For an interruption handler, with the handlers installed: puts the patch
// file of every running run back or removes it, as after a failure, saying so
// through SafePrint. Async-signal-safe.
void UndoOnInterrupt();

// Records the failure a pass stopped on: its internal error, output that could
// not be written, or a checking build's difference (both answers on standard
// error), and returns false; true when the pass did not fail.
bool PassSucceeded(Run& run, const Pass& pass);

}  // namespace lumdelta
