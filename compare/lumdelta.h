// lumdelta: the compare program's driver. Compares an old file with a new file
// and appends one entry, the new file as a stream of match and data blocks, to
// a patch file that it creates or extends.
//
// The steps, in order: open and measure the files, lock the patch file, load
// the images, build what the coding's finder searches (the index, else the
// lists, with their notices; coding table in codings.h), write or validate the
// patch file header, append the placeholder entry header and the block stream
// (one pass, or the optimiser's), complete the entry, check and list the
// file. Every part returns false with the run's failure recorded; Close is
// the one way out. Each run has a record of its own (run.h), so runs on
// different files may go on at the same time on different threads. Nothing
// here ends the process or installs a signal handler: the program's main does
// that.
#pragma once

#include <string>

#include "output.h"
#include "run.h"
#include "status.h"

namespace lumdelta {

// Runs lumdelta on the three files with `options`; all output goes to `out`.
// Returns the exit status of the program: Ok after "Finished.", Usage for an
// old file that already has an entry or a patch file that is one of the
// inputs, NotOpened when a file cannot be opened or is not a regular file,
// Failed for every other failure. On a failure `*printed` (when not null)
// gets what the run printed for it, and the run ends so:
// - when it fails after it began to append to a patch file that already
//   held entries, it writes back its header and cuts it back, so it is byte
//   for byte as the run found it (less the bytes of an interrupted run that it
//   had cut off);
// - a patch file that held no data when the run began is removed when the
//   run had begun to write it, but only while its name (through links) still
//   leads to that regular file.
// The patch file stays locked until this is done. Memory that cannot be had,
// an allocation that fails or a container that throws for it, is the failure
// "Not enough memory" like any other. Allocates a working buffer of its own
// (a call it runs inside keeps its own) and releases it, with all other
// memory, at the end. `*outcome` (when not null) gets the failure's cause and
// error number, and whether the old and the new file are the same bytes.
lum::Status LumDelta(const char* oldname, const char* newname, const char* patchname, const Options& options,
                     lum::Output& out, std::string* printed, lum::Outcome* outcome = nullptr);

// For an interruption handler, with the handlers installed: puts the patch
// file of every running run back or removes it, as after a failure, saying so
// on standard output. Async-signal-safe.
void UndoOnInterrupt();

}  // namespace lumdelta
