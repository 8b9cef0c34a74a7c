// The compare driver: options, files, the patch file's states from "as found"
// to "valid with one more entry", and the cleanup.
#include "lumdelta.h"

#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>

#include "encode1.h"
#include "encode2.h"
#include "encode3.h"
#include "encode4.h"
#include "encodeq.h"
#include "files.h"
#include "format.h"
#include "frame.h"
#include "index.h"
#include "lists.h"
#include "match.h"
#include "optimiser.h"
#include "pass.h"
#include "patchfile.h"
#include "signals.h"
#include "version.h"

namespace lumdelta {

namespace {

// The runs an interruption handler must put right: those between their start
// and their cleanup.
lum::RunTable<Run> interruptible;

// Larger VARY values only mean that no match is ever long enough; the bound
// keeps MinBlock1 and MinBlock3 inside 32 bits.
constexpr long MaxVary = INT32_MAX - 10;

using lum::CloseFile;

void FreeImage(unsigned char*& image) {
  free(image);
  image = nullptr;
}

// The options in the driver's terms: thresholds, mode number, verbosity.
void TakeOptions(Run& run, const Options& options) {
  long vary = options.vary;
  if (vary < -3) vary = -3;
  if (vary > MaxVary) vary = MaxVary;
  run.MinBlock1 = 3 + int32_t(vary);
  run.MinBlock3 = 10 + int32_t(vary);
  run.modenumber = options.modenumber;
  run.deep = options.deep;
  run.verbosemode = options.verbose;
  run.verbosefull = options.verbose && run.modenumber != 0;
}

bool OpenInput(Run& run, const char* name, FILE** file) {
  *file = fopen(name, "rb");
  if (*file == nullptr) return FailWith(run, 10, false, "\nError while opening %s.\n\n", name);
  // A directory or a device has no size to measure and no bytes to compare.
  if (!lum::IsRegularFile(*file)) {
    CloseFile(*file);
    return FailWith(run, 10, false, "File %s is not a regular file.\n", name);
  }
  return true;
}

// Sizes are signed 32-bit in the format; a larger file is refused, never wrapped.
bool MeasureInput(Run& run, FILE* file, const char* name, int32_t* length, bool* helddata = nullptr) {
  const int64_t size = lum::MeasureFile(file);
  if (size < 0) return FailWith(run, 15, false, " Error while reading %s\n", name);
  if (helddata != nullptr) *helddata = size > 0;
  if (size > lum::MaxFileLength)
    return FailWith(run, 15, false, "File %s is too large (2147483648 bytes or more).\n", name);
  *length = int32_t(size);
  return true;
}

// The patch file is appended to, and on failure cut back or removed: it must be
// a regular file and neither of the inputs. Nothing has been written when this
// refuses. `st` is the patch file's status, by name before it is opened and by
// handle afterwards.
bool RefuseUnfitPatchFile(Run& run, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return FailWith(run, 10, false, "File %s is not a regular file.\n", run.patchfilename);
  for (FILE* input : {run.oldfile, run.newfile}) {
    struct stat in;
    if (fstat(fileno(input), &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino)
      return FailWith(run, 5, false, "Patchfile %s is the old file or the new file.\n", run.patchfilename);
  }
  return true;
}

// Runs on one patch file exclude each other from here to the end: a second
// run waits, so it never appends to a file that another run is appending to,
// nor cuts back another run's entry when it fails.
bool LockPatchFile(Run& run) {
  lum::LockResult lock = lum::LockFile(run.patchfd, true, false);
  if (lock == lum::LockBusy) {
    if (!run.saidwaiting) lum::Print(*run.output, "Waiting for another run to finish with %s.\n", run.patchfilename);
    run.saidwaiting = true;
    if (!CheckOutput(run)) return false;
    lock = lum::LockFile(run.patchfd, true, true);
  }
  if (lock == lum::LockBusy || lock == lum::LockFailed)
    return FailWith(run, 15, false, "Error while locking %s.\n", run.patchfilename);
  return true;
}

bool OpenPatchFile(Run& run) {
  struct stat st;
  if (stat(run.patchfilename, &st) == 0 && !RefuseUnfitPatchFile(run, st)) return false;
  for (int attempt = 1;; attempt++) {
    run.patchfile = fopen(run.patchfilename, "a+b");
    if (run.patchfile == nullptr) return FailWith(run, 10, false, "\nError while opening %s.\n\n", run.patchfilename);
    setvbuf(run.patchfile, run.patchbuffer, _IOFBF, sizeof run.patchbuffer);
    run.patchfd = dup(fileno(run.patchfile));
    if (run.patchfd < 0 || fstat(run.patchfd, &st) != 0)
      return FailWith(run, 10, false, "\nError while opening %s.\n\n", run.patchfilename);
    if (!RefuseUnfitPatchFile(run, st) || !LockPatchFile(run)) return false;
    // Interruptions wait until the handler knows whether the file is this
    // run's to remove (Make releases them).
    lum::HoldInterruptions();
    // The run that held the lock may have removed the file (it had created it
    // and failed): then the name leads to another file, or none, by now.
    if (lum::SameFile(run.patchfilename, run.patchfile)) break;
    lum::ReleaseInterruptions();
    if (attempt == 100) return FailWith(run, 15, false, "Error while locking %s.\n", run.patchfilename);
    CloseFile(run.patchfile);
    close(run.patchfd);
    run.patchfd = -1;
  }
  run.patchid = lum::IdentifyOpenFile(run.patchfd, run.patchfilename);
  return true;
}

// One byte longer than the file; ReadImage sets that byte to 0.
bool AllocateImage(Run& run, int32_t length, unsigned char** image) {
  *image = static_cast<unsigned char*>(lum::lumalloc(size_t(length) + 1));
  if (*image == nullptr) return Fail(run, "Not enough memory", 15, false);
  return true;
}

bool ReadImage(Run& run, FILE* file, unsigned char* image, int32_t length, const char* name) {
  if (fread(image, 1, size_t(length), file) != size_t(length))
    return FailWith(run, 15, false, " Error while reading %s\n", name);
  image[length] = 0;
  return true;
}

void PrintVersion(Run& run, const char* label, const unsigned char* image, int32_t length) {
  const unsigned char* text = lum::FindVersion(image, length);
  if (text == nullptr) return;
  const unsigned char* end = text;
  while (end < image + length && !lum::IsVersionEnd(*end)) end++;
  lum::Print(*run.output, "%s", label);
  lum::Write(*run.output, text, size_t(end - text));
  lum::Print(*run.output, "\n");
}

// The run from the files to the listing of the patch file with its new
// entry; false with the failure recorded.
bool Make(Run& run) {
  if (!OpenInput(run, run.oldfilename, &run.oldfile) || !OpenInput(run, run.newfilename, &run.newfile) ||
      !MeasureInput(run, run.oldfile, run.oldfilename, &run.oldfilelength) ||
      !MeasureInput(run, run.newfile, run.newfilename, &run.newfilelength) || !OpenPatchFile(run) ||
      !MeasureInput(run, run.patchfile, run.patchfilename, &run.patchfilelength, &run.patchheldata))
    return false;
  std::atomic_signal_fence(std::memory_order_seq_cst);  // patchid before the flag
  run.removable = !run.patchheldata;
  lum::ReleaseInterruptions();

  if (!AllocateImage(run, run.oldfilelength, &run.oldfilemem) ||
      !AllocateImage(run, run.newfilelength, &run.newfilemem))
    return false;
  if (run.patchfilelength > 0) {
    if (!AllocateImage(run, run.patchfilelength, &run.patchfilemem) ||
        !ReadImage(run, run.patchfile, run.patchfilemem, run.patchfilelength, run.patchfilename))
      return false;
    if (run.patchfilelength >= lum::PatchHeaderSize)
      memcpy(run.originalheader, run.patchfilemem + lum::TotalChecksumOffset, sizeof run.originalheader);
    // An interrupted run's bytes behind the entry chain are no part of the
    // file: nothing may copy from them, and they go before this run appends.
    const int32_t chainend = InterruptedAppendEnd(run);
    if (chainend >= 0) {
      run.interruptedtail = run.patchfilelength - chainend;
      run.patchfilelength = chainend;
      run.patchfilemem[chainend] = 0;
    }
  }
  if (!ReadImage(run, run.oldfile, run.oldfilemem, run.oldfilelength, run.oldfilename) ||
      !ReadImage(run, run.newfile, run.newfilemem, run.newfilelength, run.newfilename))
    return false;

  if (run.modenumber != QuickMode) BuildSearch(run);

  if (!lum::AllocateBuffer()) return Fail(run, "Not enough memory", 15, false);
  lum::Print(*run.output, "Working on %s\n", run.oldfilename);
  PrintVersion(run, " Version info old: ", run.oldfilemem, run.oldfilelength);
  PrintVersion(run, " Version info new: ", run.newfilemem, run.newfilelength);

  uint32_t entrycount = 1;
  uint32_t oldcrc = 0;
  int64_t entrystart = lum::PatchHeaderSize;
  if (run.patchfilelength == 0) {
    if (!CreatePatchHeader(run)) return false;
  } else {
    if (!ValidatePatchFile(run, &oldcrc, &entrycount)) return false;
    entrycount++;
    entrystart = run.patchfilelength;
    if (run.interruptedtail > 0 && !CutInterruptedTail(run, run.patchfd, run.interruptedtail)) return false;
  }

  if (lum::MeasureFile(run.newfile) < 0 || lum::MeasureFile(run.oldfile) < 0)
    return Fail(run, "Error while reading.", 15, true);
  std::atomic_signal_fence(std::memory_order_seq_cst);  // what a restore needs before the flag
  run.appending = run.patchheldata;
  if (!WritePlaceholder(run)) return false;
  if (run.modenumber == 0) lum::Print(*run.output, "\n");

  run.BlockDataA.size = lum::EntryFieldsAfterSize;
  run.BlockDataA.blocks = 0;
  uint32_t type = 3;
  if (run.modenumber == 0) {
    if (!Optimise(run, &type)) return false;
  } else {
    Pass pass;
    ResetPass(pass, run, run.MinBlock1, run.MinBlock3);
    switch (run.modenumber) {
      case QuickMode:
        SearchPatchesQ(pass, run.BlockDataA, run.patchfile);
        break;
      case 1:
        SearchPatches1(pass, run.BlockDataA, run.patchfile);
        type = 1;
        break;
      case 2:
        SearchPatches2(pass, run.BlockDataA, run.patchfile);
        type = 2;
        break;
      case 4:
        SearchPatches4(pass, run.BlockDataA, run.patchfile);
        type = 4;
        break;
      default:
        SearchPatches3(pass, run.BlockDataA, run.patchfile);
        break;
    }
    if (!PassSucceeded(run, pass)) return false;
  }
  if (!run.verbosefull) lum::Print(*run.output, run.verbosemode ? "\x1b[1A\r\x1b[K" : "\r\x1b[K 100%%\n");
  if (!CheckOutput(run)) return false;
  if (entrystart + 4 + run.BlockDataA.size > lum::MaxFileLength)
    return FailWith(run, 15, true, "File %s is too large (2147483648 bytes or more).\n", run.patchfilename);

  // The append stream stays open, unused, until the end: closing one of the
  // patch file's descriptors could let its lock go on some file systems.
  FILE* update = ReopenPatchFile(run, run.patchfd);
  if (update == nullptr) return false;
  run.appendstream = run.patchfile;
  run.patchfile = update;
  uint32_t count;
  return CompleteHeaders(run, entrystart, oldcrc, type) && FinalCheck(run, run.patchfd, entrycount, &count) &&
         ListEntries(run, count) && CheckOutput(run);
}

// The one way out of a run. Holds interruptions back, releases every
// allocation, prints "Finished." or the failure, closes the files, and after
// a failure puts the patch file back or removes it (see lumdelta.h). Returns
// the run's status.
int Close(Run& run, bool succeeded) {
  lum::HoldInterruptions();
  FreeImage(run.oldfilemem);
  FreeImage(run.newfilemem);
  FreeImage(run.patchfilemem);
  lum::ReleaseBuffer();
  ReleaseLists(run);
  ReleaseSearchIndex(run);
  const int status = succeeded ? 0 : run.failure.status;
  const std::string printed = succeeded ? std::string("Finished.\n") : run.failure.printed;
  lum::Write(*run.output, printed.data(), printed.size());
  CloseFile(run.oldfile);
  CloseFile(run.newfile);
  CloseFile(run.BlockDataA.file);

  // A patch file that held entries is never removed, and never left with a
  // partial entry: it goes back to the bytes it had. Bytes of the failed run
  // still in a stream's buffer are dropped first, so that none lands behind
  // the restored file, and every descriptor stays open (and the lock held)
  // until the file is right.
  const bool removing = !succeeded && run.failure.deleteflag && run.removable;
  if (status != 0 && (run.appending || removing)) {
    for (FILE* stream : {run.patchfile, run.appendstream})
      if (stream != nullptr) __fpurge(stream);
  }
  if (status != 0 && run.appending && !RestorePatchFile(run.patchfd, run.patchfilelength, run.originalheader))
    lum::Print(*run.output, "\nError while restoring %s.\n\n", run.patchfilename);
  if (removing && lum::RemoveFile(run.patchid)) lum::Print(*run.output, "File %s deleted.\n", run.patchfilename);
  CloseFile(run.patchfile);
  CloseFile(run.appendstream);
  if (run.patchfd >= 0) close(run.patchfd);
  run.patchfd = -1;
  run.removable = run.appending = 0;
  interruptible.Unregister(run);
  lum::Flush(*run.output);
  return status;
}

}  // namespace

void UndoOnInterrupt() {
  for (auto& slot : interruptible.slots) {
    const Run* run = slot.load();
    if (run == nullptr) continue;
    if (run->appending) {
      if (!RestorePatchFile(run->patchfd, run->patchfilelength, run->originalheader)) {
        lum::SafePrint("\nError while restoring ");
        lum::SafePrint(run->patchfilename);
        lum::SafePrint(".\n\n");
      }
    } else if (run->removable && lum::RemoveFile(run->patchid)) {
      lum::SafePrint("File ");
      lum::SafePrint(run->patchfilename);
      lum::SafePrint(" deleted.\n");
    }
  }
}

bool PassSucceeded(Run& run, const Pass& pass) {
  switch (pass.failure) {
    case PassRunning:
    case PassCancelled: return true;
    case PassOutputFailed:
      return Fail(run, "Error while writing output.", 15, true);
    case PassCheckDifference:
      fputs(pass.failurereport.c_str(), stderr);
      return Fail(run, nullptr, 15, true);
    case PassInternalError:
      return InternalError(run, pass.failurenumber);
  }
  return true;
}

int LumDelta(const char* oldname, const char* newname, const char* patchname, const Options& options,
             lum::Output& out, std::string* printed) {
  std::unique_ptr<Run> made(new (std::nothrow) Run);
  if (!made) {
    lum::Print(out, "Not enough memory\n");
    lum::Flush(out);
    if (printed != nullptr) *printed = "Not enough memory\n";
    return 15;
  }
  Run& run = *made;
  run.output = &out;
  run.oldfilename = oldname;
  run.newfilename = newname;
  run.patchfilename = patchname;
  TakeOptions(run, options);
  interruptible.Register(run);
  const int status = Close(run, Make(run));
  if (printed != nullptr) *printed = status == 0 ? std::string() : run.failure.printed;
  return status;
}

}  // namespace lumdelta
