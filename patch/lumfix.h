// lumfix: the patch program's driver. Picks the entry of a patch file whose
// recorded old file matches the given old file, rebuilds the new file from its
// block stream (decode.h) or compact payload (decodecompact.h), verifies it by checksum, and with RECURSIVE feeds
// each result back in as the next old file until no entry matches.
//
// A step that fails records its message (fixmessages.h) in the run and returns
// false; the decoder returns a status that CheckDecoded turns into a message.
// Finish, the one cleanup, prints the failure and decides what to remove.
// Every other line the run prints comes from fixtranscript.h.
//
// A run keeps everything in its own record (fixrun.h); runs on different
// files may go on at the same time on different threads. Nothing here ends
// the process or installs a signal handler: the program's main does that.
#pragma once

#include <functional>
#include <string>

#include "decode.h"
#include "decodecompact.h"
#include "fixrun.h"
#include "output.h"
#include "status.h"

namespace lumfix {

// Applies the patch file `patchname` to `oldname`, writing `newname`; all
// output goes to `out` (fixtranscript.h, fixmessages.h). Returns the exit status of
// the program: Ok when the new file was built and verified, Failed on every
// failure. On a failure `*printed` (when not null) gets the failure's text as
// printed, and Finish puts the files right. Memory that cannot be had, an
// allocation that fails or a container that throws for it, is the failure
// "Not enough memory". Allocates a working buffer of its own (a call it runs
// inside keeps its own) and releases it at the end.
// `*outcome` (when not null) gets the failure's cause and error number.
lum::Status LumFix(const char* oldname, const char* patchname, const char* newname, const Options& options,
                   lum::Output& out, std::string* printed, lum::Outcome* outcome = nullptr);

// The frame of every lumfix run (LumFix, and the inspection of inspect.h):
// a run record for these names, options and output, its working buffer,
// `work` on it, and Finish. Returns the run's status, with the failure's text
// in *printed and its cause and error number in *outcome (each when not
// null). Memory that cannot be had, for the record or thrown from `work`, is
// the failure "Not enough memory".
lum::Status Drive(const char* oldname, const char* patchname, const char* newname, const Options& options,
                  lum::Output& out, std::string* printed, lum::Outcome* outcome,
                  const std::function<void(Run&)>& work);

// The end of every run; the run has failed when it recorded a failure. Holds
// interruptions back (where the handlers are installed they stay held: the
// process is to end with this status), prints the failure, closes the run's
// files, frees its memory and the working buffer, and after a failure removes
// the new file if this run opened it for writing (through a link, the file at
// its target), and only while the name still leads to it. Returns the run's
// status: Ok, or the failure's.
lum::Status Finish(Run& run);

// The driver's reading of a decoder's result (decode.h): true for Done;
// otherwise records the failure's message, naming the file it concerns by the
// run's names, and returns false. The run's cleanup then removes the new file.
bool CheckDecoded(Run& run, const DecodeResult& result);
// The same for the compact decoder (decodecompact.h).
bool CheckCompactDecoded(Run& run, const CompactResult& result);

// For an interruption handler, with the handlers installed: removes the new
// file of every run that is writing one, saying "File ... deleted." through
// SafePrint. Async-signal-safe.
void UndoOnInterrupt();

}  // namespace lumfix
