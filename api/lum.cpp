// The C interface (lum.h) over the two drivers: it turns the caller's choices
// into the drivers' options and their results into a lum_result. It prints
// only the refusal of a call it cannot make (through the caller's output) and
// never ends the process.
#include "lum.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>

#include "failure.h"
#include "inspect.h"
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
// So are the causes.
static_assert(int(LUM_CAUSE_USAGE) == int(lum::Cause::Usage) &&
                  int(LUM_CAUSE_NO_MATCHING_ENTRY) == int(lum::Cause::NoMatchingEntry) &&
                  int(LUM_CAUSE_BAD_PATCH_FILE) == int(lum::Cause::BadPatchFile) &&
                  int(LUM_CAUSE_UNSUPPORTED_FORMAT) == int(lum::Cause::UnsupportedFormat) &&
                  int(LUM_CAUSE_CANNOT_OPEN) == int(lum::Cause::CannotOpen) &&
                  int(LUM_CAUSE_INPUT_OUTPUT) == int(lum::Cause::InputOutput) &&
                  int(LUM_CAUSE_OUT_OF_MEMORY) == int(lum::Cause::OutOfMemory) &&
                  int(LUM_CAUSE_TOO_LARGE) == int(lum::Cause::TooLarge) &&
                  int(LUM_CAUSE_ENTRY_EXISTS) == int(lum::Cause::EntryExists) &&
                  int(LUM_CAUSE_INTERNAL) == int(lum::Cause::Internal) &&
                  int(LUM_CAUSE_INTERRUPTED) == int(lum::Cause::Interrupted),
              "lum_cause");
static_assert(int(LUM_STAGE_READING) == int(lum::Stage::Reading) &&
                  int(LUM_STAGE_ENCODING) == int(lum::Stage::Encoding) &&
                  int(LUM_STAGE_FINISHING) == int(lum::Stage::Finishing) &&
                  int(LUM_STAGE_APPLYING) == int(lum::Stage::Applying) &&
                  int(LUM_STAGE_VERIFIED) == int(lum::Stage::Verified),
              "lum_stage");

namespace {

lum::Output OutputOf(const lum_output* output, unsigned flags = 0) {
  lum::Output out;
  out.plain = (flags & LUM_PLAIN) != 0;
  if (output != nullptr) {
    out.file = output->file;
    out.write = output->write;
    out.context = output->context;
  }
  return out;
}

// Whether `details` (not null) has room for the field that ends at `end`.
bool Fits(const lum_details* details, size_t end) { return details->size >= end; }

// The caller's progress function behind a run's Output.
struct CallerProgress {
  lum_progress_fn function;
  void* context;
};
int ToCaller(void* context, const lum::Progress& p) {
  const CallerProgress& caller = *static_cast<const CallerProgress*>(context);
  const lum_progress progress = {static_cast<lum_stage>(p.stage), p.pass, p.passes, p.percent};
  return caller.function(caller.context, &progress);
}

// Hands the progress function of `details` (when it has one) to `out`;
// `caller` must outlive the run.
void TakeProgress(const lum_details* details, lum::Output& out, CallerProgress* caller) {
  if (details == nullptr || !Fits(details, offsetof(lum_details, progresscontext) + sizeof details->progresscontext) ||
      details->progress == nullptr)
    return;
  *caller = CallerProgress{details->progress, details->progresscontext};
  out.progress = ToCaller;
  out.progresscontext = caller;
}

// The fields of `details` that its caller's size has room for.
void Detail(lum_details* details, const lum::Outcome& outcome) {
  if (details == nullptr) return;
  const auto fits = [details](size_t end) { return Fits(details, end); };
  if (fits(offsetof(lum_details, cause) + sizeof details->cause))
    details->cause = static_cast<lum_cause>(outcome.cause);
  if (fits(offsetof(lum_details, error) + sizeof details->error)) details->error = outcome.error;
  if (fits(offsetof(lum_details, warnings) + sizeof details->warnings))
    details->warnings = outcome.identicalfiles ? LUM_WARNING_IDENTICAL_FILES : 0u;
}

lum_status Report(lum::Status status, const char* printed, lum_result* result, const lum::Outcome& outcome,
                  lum_details* details) {
  const lum_status s = static_cast<lum_status>(status);
  if (result != nullptr) {
    result->status = s;
    lum::CopyMessage(status == lum::Status::Ok ? "" : printed, result->message, sizeof result->message);
  }
  Detail(details, outcome);
  return s;
}

// Runs a driver. The drivers take whatever the standard library throws below
// them (memory it cannot have) for a failure and still clean up; this is the
// last guard, so that nothing is ever thrown through the C interface. errno
// starts at 0, so that a failure's error number comes from this call.
template <typename Driver>
lum_status Call(Driver driver, lum_result* result, lum_details* details) {
  try {
    std::string printed;
    lum::Outcome outcome;
    errno = 0;
    const lum::Status status = driver(&printed, &outcome);
    return Report(status, printed.c_str(), result, outcome, details);
  } catch (...) {
    return Report(lum::NotEnoughMemory.status, lum::NotEnoughMemory.text, result,
                  lum::Outcome{lum::Cause::OutOfMemory, 0, false}, details);
  }
}

// A call the library cannot make as asked: the message printed and reported
// with the usage status, before any file is touched.
lum_status Refuse(lum::Output& out, const char* text, lum_result* result, lum_details* details = nullptr) {
  lum::Print(out, "%s", text);
  lum::Flush(out);
  return Report(lum::Status::Usage, text, result, lum::Outcome{lum::Cause::Usage, 0, false}, details);
}

// The message for the first file without a name (a null pointer), or null
// when every file has one.
struct Named {
  const char* name;
  const char* refusal;
};
const char* MissingName(std::initializer_list<Named> files) {
  for (const Named& file : files)
    if (file.name == nullptr) return file.refusal;
  return nullptr;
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
  return lum_apply_detailed(oldfile, patchfile, newfile, flags, output, result, nullptr);
}

lum_status lum_apply_detailed(const char* oldfile, const char* patchfile, const char* newfile, unsigned flags,
                              const lum_output* output, lum_result* result, lum_details* details) {
  lum::Output out = OutputOf(output, flags);
  if (const char* refusal = MissingName({{oldfile, "No name given for the old file.\n"},
                                         {patchfile, "No name given for the patch file.\n"},
                                         {newfile, "No name given for the new file.\n"}}))
    return Refuse(out, refusal, result, details);
  CallerProgress caller;
  TakeProgress(details, out, &caller);
  lumfix::Options options;
  options.recursive = (flags & LUM_RECURSIVE) != 0;
  options.quiet = (flags & LUM_QUIET) != 0;
  options.noversion = (flags & LUM_NOVERSION) != 0;
  return Call(
      [&](std::string* printed, lum::Outcome* outcome) {
        return lumfix::LumFix(oldfile, patchfile, newfile, options, out, printed, outcome);
      },
      result, details);
}

namespace {

lum_status Inspected(lumfix::Inspection what, const char* oldfile, const char* patchfile, const lum_output* output,
                     lum_result* result, lum_details* details) {
  lum::Output out = OutputOf(output);
  if (const char* refusal =
          MissingName({{what == lumfix::Inspection::Which ? oldfile : "", "No name given for the old file.\n"},
                       {patchfile, "No name given for the patch file.\n"}}))
    return Refuse(out, refusal, result, details);
  return Call(
      [&](std::string* printed, lum::Outcome* outcome) {
        return lumfix::Inspect(what, oldfile, patchfile, out, printed, outcome);
      },
      result, details);
}

}  // namespace

lum_status lum_list(const char* patchfile, const lum_output* output, lum_result* result, lum_details* details) {
  return Inspected(lumfix::Inspection::List, nullptr, patchfile, output, result, details);
}

lum_status lum_test(const char* patchfile, const lum_output* output, lum_result* result, lum_details* details) {
  return Inspected(lumfix::Inspection::Test, nullptr, patchfile, output, result, details);
}

lum_status lum_which(const char* oldfile, const char* patchfile, const lum_output* output, lum_result* result,
                     lum_details* details) {
  return Inspected(lumfix::Inspection::Which, oldfile, patchfile, output, result, details);
}

lum_status lum_entries(const char* patchfile, lum_entry_fn visit, void* context, lum_result* result,
                       lum_details* details) {
  lum::Output out;
  if (patchfile == nullptr) return Refuse(out, "No name given for the patch file.\n", result, details);
  if (visit == nullptr) return Refuse(out, "No function given for the entries.\n", result, details);
  const lumfix::EntryVisitor each = [&](uint32_t number, const lum::EntryHeader& e) {
    const lum_entry entry = {number, e.filesize, e.CRCold, e.CRCnew, e.type, e.patchsize, e.blocks & 0x7fffffffu};
    return visit(context, &entry);
  };
  return Call(
      [&](std::string* printed, lum::Outcome* outcome) {
        return lumfix::Inspect(lumfix::Inspection::List, nullptr, patchfile, out, printed, outcome, each);
      },
      result, details);
}

const char* lum_version(void) { return LUM_VERSION_TEXT; }

lum_status lum_make(const char* oldfile, const char* newfile, const char* patchfile, const lum_make_options* options,
                    const lum_output* output, lum_result* result) {
  return lum_make_detailed(oldfile, newfile, patchfile, options, 0, output, result, nullptr);
}

lum_status lum_make_detailed(const char* oldfile, const char* newfile, const char* patchfile,
                             const lum_make_options* options, unsigned flags, const lum_output* output,
                             lum_result* result, lum_details* details) {
  const lum_make_options quick = {LUM_CODING_QUICK, 0, 0, 0};
  if (options == nullptr) options = &quick;
  lum::Output out = OutputOf(output, flags);
  if (const char* refusal = MissingName({{oldfile, "No name given for the old file.\n"},
                                         {newfile, "No name given for the new file.\n"},
                                         {patchfile, "No name given for the patch file.\n"}}))
    return Refuse(out, refusal, result, details);
  CallerProgress caller;
  TakeProgress(details, out, &caller);
  lumdelta::Options choice;
  choice.vary = options->vary;
  choice.verbose = options->verbose != 0;
  // The caller may have stored any number in the field: it is read as the int
  // it holds, since an enum object holding a value outside the enumeration
  // cannot be read as one.
  static_assert(sizeof(lum_coding) == sizeof(int), "lum_coding is stored as an int");
  int coding;
  memcpy(&coding, &options->coding, sizeof coding);
  char text[80];
  switch (coding) {
    case LUM_CODING_QUICK: choice.coding = lumdelta::Coding::Quick; break;
    case LUM_CODING_AUTO: choice.coding = lumdelta::Coding::Auto; break;
    case LUM_CODING_AUTO_DEEP: choice.coding = lumdelta::Coding::AutoDeep; break;
    case LUM_CODING_COMPACT: choice.coding = lumdelta::Coding::Compact; break;
    case LUM_CODING_COMPACT_DEEP: choice.coding = lumdelta::Coding::CompactDeep; break;
    case LUM_CODING_MODE:
      if (options->mode < 1 || options->mode > 4) {
        snprintf(text, sizeof text, "Mode %d not available: use 1 to 4.\n", options->mode);
        return Refuse(out, text, result, details);
      }
      choice.coding = lumdelta::FixedCoding(options->mode);
      break;
    default:
      snprintf(text, sizeof text, "Coding %d not available: use 0 to 5.\n", coding);
      return Refuse(out, text, result, details);
  }
  return Call(
      [&](std::string* printed, lum::Outcome* outcome) {
        return lumdelta::LumDelta(oldfile, newfile, patchfile, choice, out, printed, outcome);
      },
      result, details);
}

void lum_catch_interruptions(void) { lum::CatchInterruptions(OnInterrupt); }

}  // extern "C"
