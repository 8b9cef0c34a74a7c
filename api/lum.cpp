// The C interface (lum.h) over the two drivers: it turns the caller's choices
// into the drivers' options and their results into a lum_result. Nothing here
// prints by itself or ends the process.
#include "lum.h"

#include <unistd.h>

#include <string>

#include "lumdelta.h"
#include "lumfix.h"
#include "output.h"
#include "signals.h"
#include "status.h"

// The C statuses are the drivers' statuses, value for value.
static_assert(int(LUM_OK) == int(lum::Status::Ok), "LUM_OK");
static_assert(int(LUM_USAGE) == int(lum::Status::Usage), "LUM_USAGE");
static_assert(int(LUM_NOT_OPENED) == int(lum::Status::NotOpened), "LUM_NOT_OPENED");
static_assert(int(LUM_FAILED) == int(lum::Status::Failed), "LUM_FAILED");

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

lum_status Report(lum::Status status, const std::string& printed, lum_result* result) {
  const lum_status s = static_cast<lum_status>(status);
  if (result != nullptr) {
    result->status = s;
    lum::CopyMessage(status == lum::Status::Ok ? "" : printed.c_str(), result->message, sizeof result->message);
  }
  return s;
}

// SIGINT, SIGTERM, SIGHUP: every running call's files go as after a failure.
// Async-signal-safe calls only.
void OnInterrupt(int) {
  lum::SafePrint("\nInterrupted.\n");
  lumfix::UndoOnInterrupt();
  lumdelta::UndoOnInterrupt();
  _exit(int(lum::Status::Failed));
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
  const lum::Status status = lumfix::LumFix(oldfile, patchfile, newfile, options, out, &printed);
  return Report(status, printed, result);
}

lum_status lum_make(const char* oldfile, const char* newfile, const char* patchfile, const lum_make_options* options,
                    const lum_output* output, lum_result* result) {
  const lum_make_options quick = {LUM_CODING_QUICK, 0, 0, 0};
  if (options == nullptr) options = &quick;
  lum::Output out = OutputOf(output);
  lumdelta::Options choice;
  choice.vary = options->vary;
  choice.verbose = options->verbose != 0;
  switch (options->coding) {
    case LUM_CODING_QUICK: choice.coding = lumdelta::Coding::Quick; break;
    case LUM_CODING_AUTO: choice.coding = lumdelta::Coding::Auto; break;
    case LUM_CODING_AUTO_DEEP: choice.coding = lumdelta::Coding::AutoDeep; break;
    default: {
      // MODE n, and anything else, which names no mode.
      const long mode = options->coding == LUM_CODING_MODE ? options->mode : -1;
      if (mode < 1 || mode > 4) {
        char text[80];
        snprintf(text, sizeof text, "Mode %ld not available: use 1 to 4.\n", mode);
        lum::Print(out, "%s", text);
        lum::Flush(out);
        return Report(lum::Status::Usage, text, result);
      }
      choice.coding = lumdelta::FixedCoding(int(mode));
    }
  }
  std::string printed;
  const lum::Status status = lumdelta::LumDelta(oldfile, newfile, patchfile, choice, out, &printed);
  return Report(status, printed, result);
}

void lum_catch_interruptions(void) { lum::CatchInterruptions(OnInterrupt); }

}  // extern "C"
