// The compare driver: options, files, the patch file's states from "as found"
// to "valid with one more entry", and the cleanup.
#include "lumdelta.h"

#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <climits>
#include <string>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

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

// What the cleanup and the interruption handler must know about the patch
// file. The handler reads the two flags, and what they guard is set before
// them.
long modenumber;
bool deep;
bool patchheldata;                  // it held data when the run began
volatile sig_atomic_t removable;    // it held none: a failed run removes it
volatile sig_atomic_t appending;    // the run began to append to a patch file that held data
int patchfd = -1;                   // a second descriptor, kept until the end: the lock, restoring
lum::FileIdentity patchid;          // the file the name led to, for removing it
unsigned char originalheader[8];    // its total checksum and entry count as found
int32_t interruptedtail;            // bytes behind the entry chain left by an interrupted run
FILE* appendstream;                 // the stream the block stream was appended through
bool saidwaiting;
volatile sig_atomic_t running;      // a run is between its start and its cleanup

// Larger VARY values only mean that no match is ever long enough; the bound
// keeps MinBlock1 and MinBlock3 inside 32 bits.
constexpr long MaxVary = INT32_MAX - 10;

using lum::CloseFile;

void FreeImage(unsigned char*& image) {
  free(image);
  image = nullptr;
}

// The options in the driver's terms: thresholds, mode number, verbosity.
void TakeOptions(const Options& options) {
  long vary = options.vary;
  if (vary < -3) vary = -3;
  if (vary > MaxVary) vary = MaxVary;
  MinBlock1 = 3 + int32_t(vary);
  MinBlock3 = 10 + int32_t(vary);
  modenumber = options.modenumber;
  deep = options.deep;
  verbosemode = options.verbose;
  verbosefull = options.verbose && modenumber != 0;
}

bool OpenInput(const char* name, FILE** file) {
  *file = fopen(name, "rb");
  if (*file == nullptr) return FailWith(10, false, "\nError while opening %s.\n\n", name);
  // A directory or a device has no size to measure and no bytes to compare.
  if (!lum::IsRegularFile(*file)) {
    CloseFile(*file);
    return FailWith(10, false, "File %s is not a regular file.\n", name);
  }
  return true;
}

// Sizes are signed 32-bit in the format; a larger file is refused, never wrapped.
bool MeasureInput(FILE* file, const char* name, int32_t* length, bool* helddata = nullptr) {
  const int64_t size = lum::MeasureFile(file);
  if (size < 0) return FailWith(15, false, " Error while reading %s\n", name);
  if (helddata != nullptr) *helddata = size > 0;
  if (size > lum::MaxFileLength) return FailWith(15, false, "File %s is too large (2147483648 bytes or more).\n", name);
  *length = int32_t(size);
  return true;
}

// The patch file is appended to, and on failure cut back or removed: it must be
// a regular file and neither of the inputs. Nothing has been written when this
// refuses. `st` is the patch file's status, by name before it is opened and by
// handle afterwards.
bool RefuseUnfitPatchFile(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return FailWith(10, false, "File %s is not a regular file.\n", patchfilename);
  for (FILE* input : {oldfile, newfile}) {
    struct stat in;
    if (fstat(fileno(input), &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino)
      return FailWith(5, false, "Patchfile %s is the old file or the new file.\n", patchfilename);
  }
  return true;
}

// Runs on one patch file exclude each other from here to the end: a second
// run waits, so it never appends to a file that another run is appending to,
// nor cuts back another run's entry when it fails.
bool LockPatchFile() {
  lum::LockResult lock = lum::LockFile(patchfd, true, false);
  if (lock == lum::LockBusy) {
    if (!saidwaiting) lum::Print(*output, "Waiting for another run to finish with %s.\n", patchfilename);
    saidwaiting = true;
    if (!CheckOutput()) return false;
    lock = lum::LockFile(patchfd, true, true);
  }
  if (lock == lum::LockBusy || lock == lum::LockFailed)
    return FailWith(15, false, "Error while locking %s.\n", patchfilename);
  return true;
}

bool OpenPatchFile() {
  struct stat st;
  if (stat(patchfilename, &st) == 0 && !RefuseUnfitPatchFile(st)) return false;
  for (int attempt = 1;; attempt++) {
    patchfile = fopen(patchfilename, "a+b");
    if (patchfile == nullptr) return FailWith(10, false, "\nError while opening %s.\n\n", patchfilename);
    static char patchbuffer[1 << 16];
    setvbuf(patchfile, patchbuffer, _IOFBF, sizeof patchbuffer);
    patchfd = dup(fileno(patchfile));
    if (patchfd < 0 || fstat(patchfd, &st) != 0)
      return FailWith(10, false, "\nError while opening %s.\n\n", patchfilename);
    if (!RefuseUnfitPatchFile(st) || !LockPatchFile()) return false;
    // Interruptions wait until the handler knows whether the file is this
    // run's to remove (Make releases them).
    lum::HoldInterruptions();
    // The run that held the lock may have removed the file (it had created it
    // and failed): then the name leads to another file, or none, by now.
    if (lum::SameFile(patchfilename, patchfile)) break;
    lum::ReleaseInterruptions();
    if (attempt == 100) return FailWith(15, false, "Error while locking %s.\n", patchfilename);
    CloseFile(patchfile);
    close(patchfd);
    patchfd = -1;
  }
  patchid = lum::IdentifyOpenFile(patchfd, patchfilename);
  return true;
}

// One byte longer than the file; ReadImage sets that byte to 0.
bool AllocateImage(int32_t length, unsigned char** image) {
  *image = static_cast<unsigned char*>(lum::lumalloc(size_t(length) + 1));
  if (*image == nullptr) return Fail("Not enough memory", 15, false);
  return true;
}

bool ReadImage(FILE* file, unsigned char* image, int32_t length, const char* name) {
  if (fread(image, 1, size_t(length), file) != size_t(length))
    return FailWith(15, false, " Error while reading %s\n", name);
  image[length] = 0;
  return true;
}

void PrintVersion(const char* label, const unsigned char* image, int32_t length) {
  const unsigned char* text = lum::FindVersion(image, length);
  if (text == nullptr) return;
  const unsigned char* end = text;
  while (end < image + length && !lum::IsVersionEnd(*end)) end++;
  lum::Print(*output, "%s", label);
  lum::Write(*output, text, size_t(end - text));
  lum::Print(*output, "\n");
}

// The run from the files to the listing of the patch file with its new
// entry; false with the failure recorded.
bool Make() {
  if (!OpenInput(oldfilename, &oldfile) || !OpenInput(newfilename, &newfile) ||
      !MeasureInput(oldfile, oldfilename, &oldfilelength) || !MeasureInput(newfile, newfilename, &newfilelength) ||
      !OpenPatchFile() || !MeasureInput(patchfile, patchfilename, &patchfilelength, &patchheldata))
    return false;
  std::atomic_signal_fence(std::memory_order_seq_cst);  // patchid before the flag
  removable = !patchheldata;
  lum::ReleaseInterruptions();

  if (!AllocateImage(oldfilelength, &oldfilemem) || !AllocateImage(newfilelength, &newfilemem)) return false;
  if (patchfilelength > 0) {
    if (!AllocateImage(patchfilelength, &patchfilemem) ||
        !ReadImage(patchfile, patchfilemem, patchfilelength, patchfilename))
      return false;
    if (patchfilelength >= lum::PatchHeaderSize)
      memcpy(originalheader, patchfilemem + lum::TotalChecksumOffset, sizeof originalheader);
    // An interrupted run's bytes behind the entry chain are no part of the
    // file: nothing may copy from them, and they go before this run appends.
    const int32_t chainend = InterruptedAppendEnd();
    if (chainend >= 0) {
      interruptedtail = patchfilelength - chainend;
      patchfilelength = chainend;
      patchfilemem[chainend] = 0;
    }
  }
  if (!ReadImage(oldfile, oldfilemem, oldfilelength, oldfilename) ||
      !ReadImage(newfile, newfilemem, newfilelength, newfilename))
    return false;

  if (modenumber != QuickMode) BuildSearch(modenumber);

  if (!lum::AllocateBuffer()) return Fail("Not enough memory", 15, false);
  lum::Print(*output, "Working on %s\n", oldfilename);
  PrintVersion(" Version info old: ", oldfilemem, oldfilelength);
  PrintVersion(" Version info new: ", newfilemem, newfilelength);

  uint32_t entrycount = 1;
  uint32_t oldcrc = 0;
  int64_t entrystart = lum::PatchHeaderSize;
  if (patchfilelength == 0) {
    if (!CreatePatchHeader()) return false;
  } else {
    if (!ValidatePatchFile(&oldcrc, &entrycount)) return false;
    entrycount++;
    entrystart = patchfilelength;
    if (interruptedtail > 0 && !CutInterruptedTail(patchfd, interruptedtail)) return false;
  }

  if (lum::MeasureFile(newfile) < 0 || lum::MeasureFile(oldfile) < 0) return Fail("Error while reading.", 15, true);
  std::atomic_signal_fence(std::memory_order_seq_cst);  // what a restore needs before the flag
  appending = patchheldata;
  if (!WritePlaceholder()) return false;
  if (modenumber == 0) lum::Print(*output, "\n");

  BlockDataA.size = lum::EntryFieldsAfterSize;
  BlockDataA.blocks = 0;
  uint32_t type = 3;
  if (modenumber == 0) {
    if (!Optimise(deep, verbosemode, patchfile, &type)) return false;
  } else {
    Pass pass;
    ResetPass(pass, MinBlock1, MinBlock3);
    switch (modenumber) {
      case QuickMode: SearchPatchesQ(pass, BlockDataA, patchfile); break;
      case 1: SearchPatches1(pass, BlockDataA, patchfile); type = 1; break;
      case 2: SearchPatches2(pass, BlockDataA, patchfile); type = 2; break;
      case 4: SearchPatches4(pass, BlockDataA, patchfile); type = 4; break;
      default: SearchPatches3(pass, BlockDataA, patchfile); break;
    }
    if (!PassSucceeded(pass)) return false;
  }
  if (!verbosefull) lum::Print(*output, verbosemode ? "\x1b[1A\r\x1b[K" : "\r\x1b[K 100%%\n");
  if (!CheckOutput()) return false;
  if (entrystart + 4 + BlockDataA.size > lum::MaxFileLength)
    return FailWith(15, true, "File %s is too large (2147483648 bytes or more).\n", patchfilename);

  // The append stream stays open, unused, until the end: closing one of the
  // patch file's descriptors could let its lock go on some file systems.
  FILE* update = ReopenPatchFile(patchfd);
  if (update == nullptr) return false;
  appendstream = patchfile;
  patchfile = update;
  uint32_t count;
  return CompleteHeaders(entrystart, oldcrc, type) && FinalCheck(patchfd, entrycount, &count) &&
         ListEntries(count) && CheckOutput();
}

// The one way out of a run. Holds interruptions back, releases every
// allocation, prints "Finished." or the failure, closes the files, and after
// a failure puts the patch file back or removes it (see lumdelta.h). Returns
// the run's status.
int Close(bool succeeded) {
  lum::HoldInterruptions();
  FreeImage(oldfilemem);
  FreeImage(newfilemem);
  FreeImage(patchfilemem);
  lum::ReleaseBuffer();
  ReleaseLists();
  ReleaseSearchIndex();
  const int status = succeeded ? 0 : failure.status;
  const std::string printed = succeeded ? std::string("Finished.\n") : failure.printed;
  lum::Write(*output, printed.data(), printed.size());
  CloseFile(oldfile);
  CloseFile(newfile);
  CloseFile(BlockDataA.file);

  // A patch file that held entries is never removed, and never left with a
  // partial entry: it goes back to the bytes it had. Bytes of the failed run
  // still in a stream's buffer are dropped first, so that none lands behind
  // the restored file, and every descriptor stays open (and the lock held)
  // until the file is right.
  const bool removing = !succeeded && failure.deleteflag && removable;
  if (status != 0 && (appending || removing)) {
    for (FILE* stream : {patchfile, appendstream})
      if (stream != nullptr) __fpurge(stream);
  }
  if (status != 0 && appending && !RestorePatchFile(patchfd, patchfilelength, originalheader))
    lum::Print(*output, "\nError while restoring %s.\n\n", patchfilename);
  if (removing && lum::RemoveFile(patchid)) lum::Print(*output, "File %s deleted.\n", patchfilename);
  CloseFile(patchfile);
  CloseFile(appendstream);
  if (patchfd >= 0) close(patchfd);
  patchfd = -1;
  removable = appending = 0;
  running = 0;
  lum::Flush(*output);
  return status;
}

}  // namespace

void UndoOnInterrupt() {
  if (!running) return;
  if (appending) {
    if (!RestorePatchFile(patchfd, patchfilelength, originalheader)) {
      lum::SafePrint("\nError while restoring ");
      lum::SafePrint(patchfilename);
      lum::SafePrint(".\n\n");
    }
  } else if (removable && lum::RemoveFile(patchid)) {
    lum::SafePrint("File ");
    lum::SafePrint(patchfilename);
    lum::SafePrint(" deleted.\n");
  }
}

void ResetLumDelta() {
  oldfile = newfile = patchfile = nullptr;
  oldfilemem = newfilemem = patchfilemem = nullptr;
  oldfilelength = newfilelength = patchfilelength = 0;
  oldfilename = newfilename = patchfilename = nullptr;
  MinBlock1 = 3;
  MinBlock3 = 10;
  verbosemode = verbosefull = false;
  BlockDataA = BlockData{};
  modenumber = QuickMode;
  deep = false;
  patchheldata = false;
  removable = appending = 0;
  patchfd = -1;
  patchid = lum::FileIdentity{};
  memset(originalheader, 0, sizeof originalheader);
  interruptedtail = 0;
  appendstream = nullptr;
  saidwaiting = false;
  running = 0;
  failure = Failure{};
  ResetOutput();
}

bool PassSucceeded(const Pass& pass) {
  switch (pass.failure) {
    case PassRunning:
    case PassCancelled: return true;
    case PassOutputFailed: return Fail("Error while writing output.", 15, true);
    case PassCheckDifference:
      fputs(pass.failurereport.c_str(), stderr);
      return Fail(nullptr, 15, true);
    case PassInternalError: return InternalError(pass.failurenumber);
  }
  return true;
}

int LumDelta(const char* oldname, const char* newname, const char* patchname, const Options& options,
             lum::Output& out, std::string* printed) {
  ResetLumDelta();
  output = &out;
  oldfilename = oldname;
  newfilename = newname;
  patchfilename = patchname;
  TakeOptions(options);
  running = 1;
  const int status = Close(Make());
  if (printed != nullptr) *printed = status == 0 ? std::string() : failure.printed;
  ResetLumDelta();
  return status;
}

}  // namespace lumdelta
