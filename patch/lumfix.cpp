#include "lumfix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <utility>

#include "compactformat.h"
#include "copy.h"
#include "crc.h"
#include "decode.h"
#include "decodecompact.h"
#include "entrychain.h"
#include "files.h"
#include "fixmessages.h"
#include "fixtranscript.h"
#include "format.h"
#include "frame.h"
#include "patchreading.h"
#include "signals.h"
#include "version.h"

namespace lumfix {

namespace {

// The runs an interruption handler must put right.
lum::RunTable<Run> interruptible;

using lum::CloseFile;

// One mark per entry that can start in the patch file of this pass; the
// marks of earlier passes are kept when the file has grown since.
bool SizeMarks(Run& run, uint32_t entrycount) {
  const int64_t fit =
      run.patchfilelength > lum::PatchHeaderSize ? (run.patchfilelength - lum::PatchHeaderSize) / 4 : 0;
  const int64_t marks = std::min<int64_t>(entrycount, fit) + 1;
  if (marks <= int64_t(run.appliedmarkcount)) return true;
  unsigned char* grown = static_cast<unsigned char*>(lum::lumcalloc(size_t(marks)));
  if (grown == nullptr) return Fail(run, message::NotEnoughMemory);
  if (run.appliedmarks != nullptr) memcpy(grown, run.appliedmarks, run.appliedmarkcount);
  free(run.appliedmarks);
  run.appliedmarks = grown;
  run.appliedmarkcount = uint32_t(marks);
  return true;
}

// The run's last line, with the new file's version text; `lastpass` is the
// last pass that applied an entry.
bool PrintNewFileVersion(Run& run, uint32_t lastpass) {
  if (run.options.quiet) return true;
  const char* text;
  if (!FindVersionText(run, run.newfile, &text)) return false;
  transcript::NewFileVersion(*run.output, run.options.recursive, lastpass, text);
  return true;
}

// Copies the verified new file into a temporary file that becomes the old file
// of the next pass.
bool HandOver(Run& run) {
  run.handoverfile = lum::OpenTempFile();
  if (run.handoverfile == nullptr) return Fail(run, message::TemporaryFileNotOpened);
  int64_t left = lum::MeasureFile(run.newfile);
  if (left < 0) return Fail(run, message::TemporaryFileReadFailed);
  switch (lum::CopyThroughBuffer(run.newfile, run.handoverfile, uint64_t(left))) {
    case lum::CopyResult::Done: break;
    case lum::CopyResult::WriteFailed: return Fail(run, message::TemporaryFileWriteFailed);
    default: return Fail(run, message::TemporaryFileReadFailed);
  }
  if (fflush(run.handoverfile) != 0) return Fail(run, message::TemporaryFileWriteFailed);
  CloseFile(run.oldfile);
  run.oldfile = run.handoverfile;
  run.handoverfile = nullptr;
  run.oldfilename = message::HandOverFileName;
  if (!run.options.quiet) transcript::HandedOver(*run.output);
  return true;
}

bool OpenNewFileForWriting(Run& run) {
  CloseFile(run.newfile);
  // Readable and writable by its owner only while it is written (an existing
  // file too): the old file's bits, which may let others read it, come once
  // the file is complete.
  // Interruptions wait until the file is known to the handler, which must
  // remove what this open creates; not for a FIFO, whose open may wait for
  // its reader.
  struct stat st;
  const bool hold = stat(run.newfilename, &st) != 0 || !S_ISFIFO(st.st_mode);
  if (hold) lum::HoldInterruptions();
  const int fd = open(run.newfilename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
  run.newfile = fd < 0 ? nullptr : fdopen(fd, "wb");
  if (run.newfile == nullptr) {
    if (fd >= 0) close(fd);
    if (hold) lum::ReleaseInterruptions();
    return Fail(run, message::OpenFailed, run.newfilename);
  }
  // The handler must neither read the identity while it changes nor use the
  // previous pass's directory descriptor once it is closed.
  run.newfileopened = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  lum::ForgetFile(run.newfileid);
  run.newfileid = lum::IdentifyOpenFile(fd, run.newfilename);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  run.newfileopened = 1;
  if (hold) lum::ReleaseInterruptions();
  if (run.newfileid.regular) fchmod(fd, S_IRUSR | S_IWUSR);
  setvbuf(run.newfile, run.newfilewritebuffer, _IOFBF, sizeof run.newfilewritebuffer);
  return true;
}

bool ReopenNewFileForReading(Run& run) {
  if (!lum::CloseFile(run.newfile)) return Fail(run, message::CloseFailed, run.newfilename);
  run.newfile = fopen(run.newfilename, "rbe");
  // What is verified must be the file just written, not what the name may
  // lead to by now.
  struct stat st;
  if (run.newfile == nullptr || fstat(fileno(run.newfile), &st) != 0 ||
      uint64_t(st.st_dev) != run.newfileid.device || uint64_t(st.st_ino) != run.newfileid.inode)
    return Fail(run, message::OpenFailed, run.newfilename);
  return true;
}

// Decodes `entry`, entry `number` at `offset`, whose block stream the patch
// file stands at, into the new file open for writing. Only an "LDX3" file
// holds compact entries; in another, their type is an illegal block type.
bool DecodeEntry(Run& run, const lum::EntryHeader& entry, uint32_t number, int64_t offset) {
  if (run.compactentries && entry.type == lum::compact::CompactEntryType) {
    CompactJob job;
    job.patchfd = fileno(run.patchfile);
    job.patchfilelength = run.patchfilelength;
    job.entry = offset;
    job.number = number;
    job.patchsize = entry.patchsize;
    job.blocks = entry.blocks;
    job.oldfile = run.oldfile;
    job.oldfilelength = run.oldfilelength;
    job.newfile = run.newfile;
    return CheckCompactDecoded(run, DecodeCompact(job));
  }
  DecodeJob job;
  job.patchfile = run.patchfile;
  job.patchfilelength = run.patchfilelength;
  job.oldfile = run.oldfile;
  job.oldfilelength = run.oldfilelength;
  job.type = entry.type;
  job.blocks = entry.blocks;
  job.patchsize = entry.patchsize;
  job.newfile = run.newfile;
  return CheckDecoded(run, DecodeBlocks(job));
}

// The first old file's permission bits, set on the open new file and only on
// a regular file, never on a device that the name leads to. Set-user-ID and
// set-group-ID stay only when the new file has the old file's owner and
// group. Failures are silent.
void CopyPermissionBits(Run& run) {
  struct stat old, st;
  if (stat(run.firstoldname, &old) != 0 || fstat(fileno(run.newfile), &st) != 0 || !S_ISREG(st.st_mode)) return;
  mode_t mode = old.st_mode & 07777;
  if (st.st_uid != old.st_uid || st.st_gid != old.st_gid) mode &= ~mode_t(S_ISUID | S_ISGID);
  (void)fchmod(fileno(run.newfile), mode);
}

// The run from its inputs to the verified new file; false with the run's
// failure set.
bool Apply(Run& run) {
  run.oldfile = fopen(run.firstoldname, "rbe");
  if (run.oldfile == nullptr) return Fail(run, message::OpenFailed, run.firstoldname);
  if (!lum::IsRegularFile(run.oldfile)) return Fail(run, message::NotRegularFile, run.firstoldname);
  run.patchfile = fopen(run.patchfilename, "rbe");
  if (run.patchfile == nullptr) return Fail(run, message::OpenFailed, run.patchfilename);
  if (!lum::IsRegularFile(run.patchfile)) return Fail(run, message::NotRegularFile, run.patchfilename);

  // Opening the new file truncates it: it must not be one of the inputs.
  if (lum::SameFile(run.newfilename, run.oldfile) || lum::SameFile(run.newfilename, run.patchfile))
    return Fail(run, message::NewFileIsAnInput, run.newfilename);

  const bool quiet = run.options.quiet, recursive = run.options.recursive;
  for (uint32_t pass = 1;; pass++) {
    if (!LockPatchFile(run) || !Measure(run, run.oldfile, run.oldfilename, &run.oldfilelength) ||
        !Measure(run, run.patchfile, run.patchfilename, &run.patchfilelength))
      return false;

    // Fields beyond the end of a short file read as 0; the stream is left
    // where the total checksum begins.
    lum::PatchHeader header;
    const size_t got = lum::ReadPatchHeader(run.patchfile, &header);
    uint32_t total;
    if (!ValidateMagic(run, header, got) || !Checksum(run, run.patchfile, &total)) return false;
    const uint32_t entrycount = header.entrycount;
    if (total != header.checksum) {
      // The entries in front of an interrupted append are whole: read them,
      // and nothing behind them.
      lum::PatchBytes bytes = lum::FileBytes(fileno(run.patchfile), run.patchfilelength);
      const int64_t chainend = lum::InterruptedAppendEnd(bytes, lum::TotalChecksum::Wrong);
      if (bytes.failed) return Fail(run, message::ReadFailed);
      if (chainend < 0) return Fail(run, message::PatchFileCorrupt, run.patchfilename);
      run.patchfilelength = chainend;
    }
    if (recursive && !SizeMarks(run, entrycount)) return false;

    uint32_t oldcrc, number;
    int64_t offset = 0;
    lum::EntryHeader entry;
    if (!Checksum(run, run.oldfile, &oldcrc) || !SelectEntry(run, entrycount, oldcrc, &entry, &number, &offset))
      return false;
    if (number == 0) {
      if (pass == 1 || !recursive) return Fail(run, message::NoMatchingEntry);
      if (!PrintNewFileVersion(run, pass - 1)) return false;
      break;
    }
    if (run.appliedmarks != nullptr) {
      if (run.appliedmarks[number]) return Fail(run, message::CircularChain);
      run.appliedmarks[number] = 1;
    }

    if (!quiet) {
      transcript::ApplyingPatches(*run.output, pass);
      const char* text;
      if (!FindVersionText(run, run.oldfile, &text)) return false;
      transcript::ApplyingPatchesTo(*run.output, text);
      if (!lum::CheckOutput(*run.output, run.failure)) return false;
    }

    lum::ReportProgress(*run.output, lum::Progress{lum::Stage::Applying, int(pass), 0, -1});
    if (run.output->cancelled) return lum::CheckOutput(*run.output, run.failure);
    if (!OpenNewFileForWriting(run) || !DecodeEntry(run, entry, number, offset)) return false;
    lum::UnlockFile(fileno(run.patchfile));
    uint32_t newcrc;
    if (!ReopenNewFileForReading(run) || !Checksum(run, run.newfile, &newcrc)) return false;
    if (newcrc != entry.CRCnew) return Fail(run, message::NewFileChecksumWrong, run.newfilename);
    lum::ReportProgress(*run.output, lum::Progress{lum::Stage::Verified, int(pass), 0, -1});
    if (!quiet) {
      transcript::Verified(*run.output);
      if (!lum::CheckOutput(*run.output, run.failure)) return false;
    }

    if (!recursive) {
      if (!PrintNewFileVersion(run, pass)) return false;
      break;
    }
    if (!HandOver(run)) return false;
  }

  if (!lum::CheckOutput(*run.output, run.failure)) return false;
  CopyPermissionBits(run);
  return true;
}

}  // namespace

bool CheckDecoded(Run& run, const DecodeResult& result) {
  const char* source = result.source == MatchSource::OldFile ? run.oldfilename : run.patchfilename;
  switch (result.status) {
    case DecodeStatus::Done: return true;
    case DecodeStatus::UnknownBlockCoding: return Fail(run, message::UnknownBlockCoding);
    case DecodeStatus::StreamReadFailed: return Fail(run, message::ReadFailedIn, run.patchfilename);
    case DecodeStatus::SourceReadFailed: return Fail(run, message::ReadFailedIn, source);
    case DecodeStatus::SourceSeekFailed: return Fail(run, message::SeekFailed, source);
    case DecodeStatus::WriteFailed: return Fail(run, message::WriteFailed, run.newfilename);
    case DecodeStatus::PositionOutOfRange: return Fail(run, message::PositionOutOfRange, run.patchfilename);
    case DecodeStatus::NewFileTooLarge: return Fail(run, message::NewFileTooLarge, run.patchfilename);
    case DecodeStatus::OutOfMemory: break;
  }
  return Fail(run, message::NotEnoughMemory);
}

bool CheckCompactDecoded(Run& run, const CompactResult& result) {
  const char* patch = run.patchfilename;
  switch (result.status) {
    case CompactStatus::Done: return true;
    case CompactStatus::EntryBeyondFile: return Fail(run, message::PatchFileTooShort);
    case CompactStatus::BadEntryHeader: return Fail(run, message::BadEntryHeader, patch);
    case CompactStatus::UnknownCodec: return Fail(run, message::UnknownCompression, patch);
    case CompactStatus::SizesDisagree: return Fail(run, message::SizesDisagree, patch);
    case CompactStatus::NewFileTooLarge: return Fail(run, message::NewFileTooLarge, patch);
    case CompactStatus::CorruptStream: return Fail(run, message::CorruptStream, patch);
    case CompactStatus::StreamTooShort: return Fail(run, message::StreamTooShort, patch);
    case CompactStatus::StreamTooLong: return Fail(run, message::StreamTooLong, patch);
    case CompactStatus::StreamTruncated: return Fail(run, message::StreamTruncated, patch);
    case CompactStatus::BytesBehindStream: return Fail(run, message::BytesBehindStream, patch);
    case CompactStatus::StepsDisagree: return Fail(run, message::StepsDisagree, patch);
    case CompactStatus::PositionOutOfRange: return Fail(run, message::PositionOutOfRange, patch);
    case CompactStatus::PatchReadFailed: return Fail(run, message::ReadFailedIn, patch);
    case CompactStatus::OldFileReadFailed: return Fail(run, message::ReadFailedIn, run.oldfilename);
    case CompactStatus::OldFileSeekFailed: return Fail(run, message::SeekFailed, run.oldfilename);
    case CompactStatus::WriteFailed: return Fail(run, message::WriteFailed, run.newfilename);
    case CompactStatus::OutOfMemory: break;
  }
  return Fail(run, message::NotEnoughMemory);
}

lum::Status Finish(Run& run) {
  lum::HoldInterruptions();
  const bool succeeded = !run.failure.failed;
  if (!succeeded) transcript::Failed(*run.output, run.failure);
  CloseFile(run.oldfile);
  CloseFile(run.newfile);
  CloseFile(run.patchfile);
  CloseFile(run.handoverfile);
  lum::ReleaseBuffer();
  free(run.appliedmarks);
  run.appliedmarks = nullptr;
  run.appliedmarkcount = 0;
  // The handler removes the new file through its identity (the descriptor of
  // its directory), never through the file's own descriptors, so those may
  // close first; it keeps its sight of the file until the removal here is
  // done, and loses it before the directory's descriptor closes.
  if (!succeeded && lum::RemoveFile(run.newfileid)) transcript::Deleted(*run.output, run.newfilename);
  run.newfileopened = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  interruptible.Unregister(run);
  lum::ForgetFile(run.newfileid);
  lum::Flush(*run.output);
  return run.failure.status;
}

void UndoOnInterrupt() {
  interruptible.ForEach([](const Run& run) {
    if (run.newfileopened && lum::RemoveFile(run.newfileid)) transcript::DeletedOnInterrupt(run.newfilename);
  });
}

lum::Status Drive(const char* oldname, const char* patchname, const char* newname, const Options& options,
                  lum::Output& out, std::string* printed, lum::Outcome* outcome,
                  const std::function<void(Run&)>& work) {
  const lum::BufferScope ownbuffer;
  std::unique_ptr<Run> run(new (std::nothrow) Run);
  if (!run) {
    lum::Failure failure;
    lum::Fail(failure, message::NotEnoughMemory);
    transcript::Failed(out, failure);
    if (printed != nullptr) *printed = std::move(failure.printed);
    if (outcome != nullptr) *outcome = lum::Outcome{failure.cause, failure.error, false};
    return failure.status;
  }
  run->options = options;
  run->output = &out;
  run->firstoldname = run->oldfilename = oldname;
  run->patchfilename = patchname;
  run->newfilename = newname;
  interruptible.Register(*run);
  // A step that fails records its failure in the run, which Finish reports;
  // anything thrown below is the standard library asking for memory it cannot
  // have, a failure like the others.
  try {
    if (lum::AllocateBuffer())
      work(*run);
    else
      Fail(*run, message::NotEnoughMemory);
  } catch (...) {
    Fail(*run, message::NotEnoughMemory);
  }
  const lum::Status status = Finish(*run);
  if (printed != nullptr) *printed = std::move(run->failure.printed);
  if (outcome != nullptr) *outcome = lum::Outcome{run->failure.cause, run->failure.error, false};
  return status;
}

lum::Status LumFix(const char* oldname, const char* patchname, const char* newname, const Options& options,
                   lum::Output& out, std::string* printed, lum::Outcome* outcome) {
  return Drive(oldname, patchname, newname, options, out, printed, outcome, [](Run& run) { Apply(run); });
}

}  // namespace lumfix
