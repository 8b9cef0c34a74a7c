// lumdelta: the compare program. Compares an old file with a new file and
// appends one entry, the new file as a stream of match and data blocks, to a
// patch file that it creates or extends.
//
// This header holds the driver and the one way out of the program; the
// program-wide state it sets up is in state.h, what a pass changes in pass.h.
//
// ResetLumDelta() returns all state to the start state, so tests can run the
// driver, or single finders and encoders, several times in one process.
#pragma once

#include <cstdint>
#include <cstdio>

#include "state.h"

namespace lumdelta {

struct Pass;

// Runs the whole program and ends through CloseAndExit (or EndProcess for the
// help); never returns.
[[noreturn]] void LumDelta(int argc, char** argv);

// The one way out after start-up. Holds interruptions back, releases every
// allocation, prints the message (when not null) and a line end, closes the
// files, and then:
// - when the run fails after it began to append to a patch file that already
//   held entries, writes back its header and cuts it back, so it is byte for
//   byte as the run found it (less the bytes of an interrupted run that it
//   had cut off);
// - with `deleteflag`, removes a patch file that held no data when the run
//   began, but only while its name (through links) still leads to that
//   regular file.
// The patch file stays locked until this is done. Ends with `status`.
//
// SIGINT, SIGTERM and SIGHUP do the same, from a handler, with the message
// "Interrupted." and status 15.
[[noreturn]] void CloseAndExit(const char* message, int status, bool deleteflag);

// Flushes standard output; when it can no longer be written (a pipe closed by
// its reader) the run ends as after a failed write: status 15, the patch file
// put back or removed.
void CheckOutput();

// Internal consistency failure `number` (1..9): the report, status 15, delete flag.
[[noreturn]] void InternalError(int number);

// Ends the run when a pass stopped on a failure: its internal error, standard
// output that could not be written, or a checking build's difference (both
// answers on standard error). Returns when the pass did not fail.
void EndOnPassFailure(const Pass& pass);

void ResetLumDelta();

}  // namespace lumdelta
