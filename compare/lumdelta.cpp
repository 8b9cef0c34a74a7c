// The compare driver: options, files, what the finders search, the patch
// file's states from "as found" to "valid with one more entry", and the
// cleanup.
#include "lumdelta.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <utility>

#include "entrychain.h"
#include "files.h"
#include "format.h"
#include "frame.h"
#include "messages.h"
#include "optimiser.h"
#include "patchfile.h"
#include "preparesearch.h"
#include "signals.h"
#include "transcript.h"
#include "version.h"

namespace lumdelta {

namespace {

// The runs an interruption handler must put right: those between their start
// and their cleanup.
lum::RunTable<Run> interruptible;

// Larger VARY values only mean that no match is ever long enough; the bound
// keeps the thresholds inside 32 bits.
constexpr long MaxVary = INT32_MAX - 10;

using lum::CloseFile;

template <typename T>
void Release(T*& p) {
  free(p);
  p = nullptr;
}

// The options in the driver's terms: thresholds, coding, what is printed.
void TakeOptions(Run& run, const Options& options) {
  long vary = options.vary;
  if (vary < -3) vary = -3;
  if (vary > MaxVary) vary = MaxVary;
  run.mingain = 3 + int32_t(vary);
  run.minlength = 10 + int32_t(vary);
  run.coding = options.coding;
  run.verbose = options.verbose;
  run.sources.tuning = options.tuning;
  run.passoutput = PassOutput{run.output, run.oldfilename, run.patchfilename,
                              options.verbose && !Optimised(options.coding)};
}

bool OpenInput(Run& run, const char* name, FILE** file) {
  *file = fopen(name, "rbe");
  if (*file == nullptr) return Fail(run, message::CannotOpen, name);
  // A directory or a device has no size to measure and no bytes to compare.
  if (!lum::IsRegularFile(*file)) {
    CloseFile(*file);
    return Fail(run, message::NotRegularFile, name);
  }
  return true;
}

bool MeasureInput(Run& run, FILE* file, const char* name, int32_t* length, bool* helddata = nullptr) {
  int64_t size;
  const lum::InputSize measured = lum::MeasureInput(file, &size);
  if (helddata != nullptr) *helddata = size > 0;
  switch (measured) {
    case lum::InputSize::Unmeasurable: return Fail(run, message::CannotReadFile, name);
    case lum::InputSize::TooLarge: return Fail(run, message::FileTooLarge, name);
    case lum::InputSize::Measured: break;
  }
  *length = int32_t(size);
  return true;
}

// The patch file is appended to, and on failure cut back or removed: it must be
// a regular file and neither of the inputs. Nothing has been written when this
// refuses. `st` is the patch file's status, by name before it is opened and by
// handle afterwards.
bool RefuseUnfitPatchFile(Run& run, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return Fail(run, message::NotRegularFile, run.patchfilename);
  for (FILE* input : {run.oldfile, run.newfile}) {
    struct stat in;
    if (fstat(fileno(input), &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino)
      return Fail(run, message::PatchFileIsInput, run.patchfilename);
  }
  return true;
}

// Runs on one patch file exclude each other from here to the end: a second
// run waits, so it never appends to a file that another run is appending to,
// nor cuts back another run's entry when it fails.
bool LockPatchFile(Run& run) {
  const auto announce = [&] {
    if (!run.saidwaiting) transcript::Waiting(*run.output, run.patchfilename);
    run.saidwaiting = true;
    return CheckOutput(run);
  };
  return lum::LockWaiting(run.patchfd, true, announce) || Fail(run, message::CannotLock, run.patchfilename);
}

bool OpenPatchFile(Run& run) {
  struct stat st;
  if (stat(run.patchfilename, &st) == 0 && !RefuseUnfitPatchFile(run, st)) return false;
  for (int attempt = 1;; attempt++) {
    run.patchfile = fopen(run.patchfilename, "a+be");
    if (run.patchfile == nullptr) return Fail(run, message::CannotOpen, run.patchfilename);
    setvbuf(run.patchfile, run.patchbuffer, _IOFBF, sizeof run.patchbuffer);
    run.patchfd = fcntl(fileno(run.patchfile), F_DUPFD_CLOEXEC, 0);
    if (run.patchfd < 0 || fstat(run.patchfd, &st) != 0) return Fail(run, message::CannotOpen, run.patchfilename);
    if (!RefuseUnfitPatchFile(run, st) || !LockPatchFile(run)) return false;
    // Interruptions wait until the handler knows whether the file is this
    // run's to remove (MakeEntry releases them).
    lum::HoldInterruptions();
    // The run that held the lock may have removed the file (it had created it
    // and failed): then the name leads to another file, or none, by now.
    if (lum::SameFile(run.patchfilename, run.patchfile)) break;
    lum::ReleaseInterruptions();
    if (attempt == 100) return Fail(run, message::CannotLock, run.patchfilename);
    CloseFile(run.patchfile);
    close(run.patchfd);
    run.patchfd = -1;
  }
  run.patchid = lum::IdentifyOpenFile(run.patchfd, run.patchfilename);
  return true;
}

// An image eight bytes longer than its file.
bool AllocateImage(Run& run, int32_t length, unsigned char** image) {
  *image = static_cast<unsigned char*>(lum::lumalloclarge(size_t(length) + 8, false));
  return *image != nullptr || Fail(run, message::NotEnoughMemory);
}

// The whole file from its current position, and the zero bytes behind it.
bool ReadImage(Run& run, FILE* file, const char* name, unsigned char* image, int32_t length) {
  if (fread(image, 1, size_t(length), file) != size_t(length)) return Fail(run, message::CannotReadFile, name);
  memset(image + length, 0, 8);
  return true;
}

// The images of the three files: all allocated before the old and the new
// file are read (the patch file first, being open at its start). An
// interrupted run's bytes behind the patch file's entry chain are no part of
// its image: nothing may copy from them, and they go before this run appends.
bool LoadImages(Run& run, int32_t oldlength, int32_t newlength, int32_t patchlength) {
  if (!AllocateImage(run, oldlength, &run.oldimage) || !AllocateImage(run, newlength, &run.newimage)) return false;
  if (patchlength > 0) {
    if (!AllocateImage(run, patchlength, &run.patchimage) ||
        !ReadImage(run, run.patchfile, run.patchfilename, run.patchimage, patchlength))
      return false;
    if (patchlength >= lum::PatchHeaderSize)
      memcpy(run.originalheader, run.patchimage + lum::TotalChecksumOffset, sizeof run.originalheader);
    lum::PatchBytes bytes = lum::ImageBytes(run.patchimage, patchlength);
    const int64_t chainend = lum::InterruptedAppendEnd(bytes, lum::TotalChecksum::Unchecked);
    if (chainend >= 0) {
      run.interruptedtail = patchlength - int32_t(chainend);
      patchlength = int32_t(chainend);
      run.patchimage[chainend] = 0;
    }
  }
  run.sources.oldfile = Image{run.oldimage, oldlength};
  run.sources.newfile = Image{run.newimage, newlength};
  run.sources.patchfile = Image{run.patchimage, patchlength};
  return ReadImage(run, run.oldfile, run.oldfilename, run.oldimage, oldlength) &&
         ReadImage(run, run.newfile, run.newfilename, run.newimage, newlength);
}

void ShowVersion(Run& run, bool oldfile, const Image& image) {
  const unsigned char* text = lum::FindVersion(image.bytes, image.length);
  if (text == nullptr) return;
  const unsigned char* end = text;
  while (end < image.bytes + image.length && !lum::IsVersionEnd(*end)) end++;
  transcript::VersionInfo(*run.output, oldfile, text, size_t(end - text));
}

// The block stream of a one-pass coding, behind the placeholder. Memory the
// finder cannot have (its growing candidate lists) fails the pass.
bool EncodeOnePass(Run& run) {
  const CodingInfo& coding = InfoOf(run.coding);
  Pass pass;
  pass.out = &run.passoutput;
  ResetPass(pass, run.mingain, run.minlength);
  run.kept.type = coding.type;
  try {
    coding.encode(run.sources, pass, run.kept, run.patchfile);
  } catch (const std::bad_alloc&) {
    lum::Fail(pass.failure, message::NotEnoughMemory);
  }
  return AdoptPassFailure(run, pass);
}

// The run from the files to the listing of the patch file with its new
// entry; false with the failure recorded.
bool MakeEntry(Run& run) {
  int32_t oldlength = 0, newlength = 0, patchlength = 0;
  if (!OpenInput(run, run.oldfilename, &run.oldfile) || !OpenInput(run, run.newfilename, &run.newfile) ||
      !MeasureInput(run, run.oldfile, run.oldfilename, &oldlength) ||
      !MeasureInput(run, run.newfile, run.newfilename, &newlength) || !OpenPatchFile(run))
    return false;
  if (!MeasureInput(run, run.patchfile, run.patchfilename, &patchlength, &run.patchfilehelddata)) return false;
  std::atomic_signal_fence(std::memory_order_seq_cst);  // patchid before the flag
  run.removable = !run.patchfilehelddata;
  lum::ReleaseInterruptions();

  if (!LoadImages(run, oldlength, newlength, patchlength)) return false;
  PrepareSearch(run);

  if (!lum::AllocateBuffer()) return Fail(run, message::NotEnoughMemory);
  const Image& oldimage = run.sources.oldfile;
  const Image& newimage = run.sources.newfile;
  run.identicalfiles = oldimage.length == newimage.length &&
                       (oldimage.length == 0 || memcmp(oldimage.bytes, newimage.bytes, size_t(oldimage.length)) == 0);
  lum::ReportProgress(*run.output, lum::Progress{lum::Stage::Reading, 0, 0, -1});
  transcript::WorkingOn(*run.output, run.oldfilename);
  ShowVersion(run, true, run.sources.oldfile);
  ShowVersion(run, false, run.sources.newfile);

  uint32_t entrycount = 1;
  uint32_t oldcrc = 0;
  int64_t entrystart = lum::PatchHeaderSize;
  if (run.sources.patchfile.length == 0) {
    run.beganwriting = true;
    if (!CreatePatchHeader(run)) return false;
  } else {
    if (!ValidatePatchFile(run, &oldcrc, &entrycount)) return false;
    entrycount++;
    entrystart = run.sources.patchfile.length;
    run.beganwriting = true;
    if (run.interruptedtail > 0 && !CutInterruptedTail(run, run.patchfd, run.interruptedtail)) return false;
  }

  if (lum::MeasureFile(run.newfile) < 0 || lum::MeasureFile(run.oldfile) < 0) return Fail(run, message::ReadFailed);
  std::atomic_signal_fence(std::memory_order_seq_cst);  // what a restore needs before the flag
  run.appending = run.patchfilehelddata;
  if (!WritePlaceholder(run)) return false;

  run.kept = EncodedStream{};
  run.kept.size = lum::EntryFieldsAfterSize;
  if (Optimised(run.coding)) {
    transcript::BeforePasses(*run.output);
    if (!Optimise(run)) return false;
  } else if (!EncodeOnePass(run)) {
    return false;
  }
  transcript::EncodingDone(*run.output, run.verbose, run.passoutput.listblocks);
  lum::ReportProgress(*run.output, lum::Progress{lum::Stage::Finishing, 0, 0, -1});
  if (!CheckOutput(run)) return false;
  if (entrystart + 4 + run.kept.size > lum::MaxFileLength) return Fail(run, message::FileTooLarge, run.patchfilename);

  // The append stream stays open, unused, until the end: closing one of the
  // patch file's descriptors could let its lock go on some file systems.
  FILE* update = ReopenPatchFile(run, run.patchfd);
  if (update == nullptr) return false;
  run.appendstream = run.patchfile;
  run.patchfile = update;
  uint32_t count;
  return CompleteHeaders(run, entrystart, oldcrc, run.kept.type) &&
         FinalCheck(run, run.patchfd, entrycount, &count) && ListEntries(run, count) && CheckOutput(run);
}

// MakeEntry, with anything thrown below it taken for the run's failure, so
// that the run still ends through Close. What throws there is the standard
// library asking for memory it cannot have (the passes catch their own).
bool MakeEntryCaught(Run& run) {
  try {
    return MakeEntry(run);
  } catch (...) {
    return Fail(run, message::NotEnoughMemory);
  }
}

// The one way out of a run. Holds interruptions back, releases every
// allocation, prints "Finished." or the failure, closes the files, and after
// a failure puts the patch file back or removes it (see lumdelta.h). Returns
// the run's status.
lum::Status Close(Run& run, bool succeeded) {
  lum::HoldInterruptions();
  ReleaseSearchIndex(run.index);  // it may read the old file's image in place
  Release(run.oldimage);
  Release(run.newimage);
  Release(run.patchimage);
  lum::ReleaseBuffer();
  ReleaseFileLists(run.lists.oldfile);
  ReleaseFileLists(run.lists.patchfile);
  if (!run.checkreport.empty()) fputs(run.checkreport.c_str(), stderr);
  const lum::Status status = succeeded ? lum::Status::Ok : run.failure.status;
  if (succeeded)
    transcript::Finished(*run.output);
  else
    transcript::Failed(*run.output, run.failure);
  CloseFile(run.oldfile);
  CloseFile(run.newfile);
  CloseFile(run.kept.file);

  // A patch file that held entries is never removed, and never left with a
  // partial entry: it goes back to the bytes it had. Bytes of the failed run
  // still in a stream's buffer are dropped first, so that none lands behind
  // the restored file, and every descriptor stays open (and the lock held)
  // until the file is right.
  const bool failed = status != lum::Status::Ok;
  const bool removing = failed && run.beganwriting && run.removable;
  if (failed && (run.appending || removing)) {
    for (FILE* stream : {run.patchfile, run.appendstream})
      if (stream != nullptr) __fpurge(stream);
  }
  if (failed && run.appending && !RestorePatchFile(run.patchfd, run.sources.patchfile.length, run.originalheader))
    transcript::RestoreFailed(*run.output, run.patchfilename);
  if (removing && lum::RemoveFile(run.patchid)) transcript::Deleted(*run.output, run.patchfilename);
  // The handler (in another thread) must never act on a closed descriptor,
  // whose number may be another file's by then: the run leaves its sight
  // before any of the patch file's descriptors closes.
  run.removable = run.appending = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  interruptible.Unregister(run);
  CloseFile(run.patchfile);
  CloseFile(run.appendstream);
  if (run.patchfd >= 0) close(run.patchfd);
  run.patchfd = -1;
  lum::ForgetFile(run.patchid);
  lum::Flush(*run.output);
  return status;
}

}  // namespace

void UndoOnInterrupt() {
  interruptible.ForEach([](const Run& run) {
    if (run.appending) {
      if (!RestorePatchFile(run.patchfd, run.sources.patchfile.length, run.originalheader))
        transcript::RestoreFailedFromHandler(run.patchfilename);
    } else if (run.removable && lum::RemoveFile(run.patchid)) {
      transcript::DeletedFromHandler(run.patchfilename);
    }
  });
}

lum::Status LumDelta(const char* oldname, const char* newname, const char* patchname, const Options& options,
                     lum::Output& out, std::string* printed, lum::Outcome* outcome) {
  const lum::BufferScope ownbuffer;
  std::unique_ptr<Run> made(new (std::nothrow) Run);
  if (!made) {
    lum::Failure failure;
    lum::Fail(failure, message::NotEnoughMemory);
    transcript::Failed(out, failure);
    lum::Flush(out);
    if (printed != nullptr) *printed = std::move(failure.printed);
    if (outcome != nullptr) *outcome = lum::Outcome{failure.cause, failure.error, false};
    return failure.status;
  }
  Run& run = *made;
  run.output = &out;
  run.oldfilename = oldname;
  run.newfilename = newname;
  run.patchfilename = patchname;
  TakeOptions(run, options);
  interruptible.Register(run);
  const lum::Status status = Close(run, MakeEntryCaught(run));
  if (outcome != nullptr)
    *outcome = status == lum::Status::Ok ? lum::Outcome{lum::Cause::None, 0, run.identicalfiles}
                                          : lum::Outcome{run.failure.cause, run.failure.error, run.identicalfiles};
  if (printed != nullptr) *printed = status == lum::Status::Ok ? std::string() : std::move(run.failure.printed);
  return status;
}

}  // namespace lumdelta
