// The C interface (lum.h) over the two drivers: it turns the caller's choices
// into the drivers' options and their results into a lum_result. Nothing here
// prints by itself or ends the process.
#include "lum.h"

#include <unistd.h>

#include <string>

#include "lumfix.h"
#include "output.h"
#include "signals.h"

namespace {

lum::Output OutputOf(const lum_output* output) {
  lum::Output out;
  if (output != nullptr) {
    out.file = output->file;
    out.write = output->write;
    out.context = output->context;
  }
  return out;
}

lum_status Report(int status, const std::string& printed, lum_result* result) {
  const lum_status s = static_cast<lum_status>(status);
  if (result != nullptr) {
    result->status = s;
    lum::CopyMessage(status == 0 ? "" : printed.c_str(), result->message, sizeof result->message);
  }
  return s;
}

// SIGINT, SIGTERM, SIGHUP: every running call's files go as after a failure.
// Async-signal-safe calls only.
void OnInterrupt(int) {
  lum::SafePrint("\nInterrupted.\n");
  lumfix::UndoOnInterrupt();
  _exit(15);
}

}  // namespace

extern "C" {

lum_status lum_apply(const char* oldfile, const char* patchfile, const char* newfile, unsigned flags,
                     const lum_output* output, lum_result* result) {
  lumfix::Options options;
  options.recursive = (flags & LUM_RECURSIVE) != 0;
  options.quiet = (flags & LUM_QUIET) != 0;
  options.noversion = (flags & LUM_NOVERSION) != 0;
  lum::Output out = OutputOf(output);
  std::string printed;
  const int status = lumfix::LumFix(oldfile, patchfile, newfile, options, out, &printed);
  return Report(status, printed, result);
}

void lum_catch_interruptions(void) { lum::CatchInterruptions(OnInterrupt); }

}  // extern "C"
