#include "patchfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "bigendian.h"
#include "crc.h"
#include "entrychain.h"
#include "format.h"
#include "files.h"
#include "frame.h"
#include "listing.h"
#include "messages.h"
#include "run.h"
#include "transcript.h"

namespace lumdelta {

namespace {

bool EndsEarly(Run& run) { return Fail(run, message::PatchFileEndsEarly); }

bool WriteFailed(Run& run) { return Fail(run, message::WriteFailed); }

bool ReadFailed(Run& run) { return Fail(run, message::ReadFailed); }

bool Sync(Run& run, int fd) { return lum::SyncFile(fd) || WriteFailed(run); }

// Checksum of the old or the new file: of its image, the bytes the entry was
// made from.
uint32_t Checksum(const Image& image) { return lum::CrcOfMemory(image.bytes, size_t(image.length)); }

const unsigned char* MagicOf(lum::Format format) {
  return format == lum::Format::LDX3 ? lum::MagicLDX3 : lum::MagicLDX2;
}

}  // namespace

bool CreatePatchHeader(Run& run) {
  transcript::CreatingPatchFile(*run.output);
  run.format = LaterFormat(run.coding) ? lum::Format::LDX3 : lum::Format::LDX2;
  if (fwrite(MagicOf(run.format), 1, 4, run.patchfile) != 4) return WriteFailed(run);
  // The checksum of offsets 8 .. 11 holding a count of 0 is 0.
  lum::write4(run.patchfile, 0);
  lum::write4(run.patchfile, 0);
  return true;
}

bool ValidatePatchFile(Run& run, uint32_t* oldcrc, uint32_t* entrycount) {
  const Image& image = run.sources.patchfile;
  transcript::ChecksummingOldFile(*run.output);
  if (!CheckOutput(run)) return false;
  *oldcrc = Checksum(run.sources.oldfile);
  transcript::ChecksumDone(*run.output);

  // The header and the chain are read from the image, which holds the file
  // up to the end of its chain; the checksum is taken from the file itself.
  lum::PatchHeader header;
  const size_t got = lum::GetPatchHeader(image.bytes, image.length, &header);
  if (got < 4) return EndsEarly(run);
  const lum::Format format = lum::FormatOf(header.magic);
  if (format == lum::Format::Unknown) return Fail(run, message::BadPatchFileVersion);
  if (format == lum::Format::NotAPatchFile) return Fail(run, message::NotAPatchFile, run.patchfilename);
  if (got < 8) return EndsEarly(run);
  transcript::ChecksummingPatchFile(*run.output);
  if (!CheckOutput(run)) return false;
  uint32_t reg = 0;
  if (fseeko(run.patchfile, lum::EntryCountOffset, SEEK_SET) != 0 ||
      !lum::CrcPart(run.patchfile, uint64_t(image.length - lum::EntryCountOffset), &reg))
    return ReadFailed(run);
  if (lum::CrcFinish(reg) != header.checksum) return Fail(run, message::BadPatchFileChecksum);
  transcript::ChecksumDone(*run.output);
  if (got < size_t(lum::PatchHeaderSize)) return EndsEarly(run);
  const uint32_t count = header.entrycount;
  lum::PatchBytes bytes = lum::ImageBytes(image.bytes, image.length);
  lum::EntryChain chain = lum::FirstEntry(count);
  while (chain.number != 0) {
    lum::EntryHeader entry;
    if (!lum::ReadEntryHeader(bytes, chain.entry, false, &entry)) return EndsEarly(run);
    if (lum::IsEntryFor(entry, run.sources.oldfile.length, *oldcrc))
      return Fail(run, message::AlreadyHasEntry, run.oldfilename, run.patchfilename);
    // An entry is never shorter than its header, so the walk always moves
    // forward and ends within the file's size.
    if (!lum::IsWholeEntry(chain.entry, entry.patchsize, image.length)) return EndsEarly(run);
    lum::NextEntry(chain, entry.patchsize);
  }
  if (chain.entry != image.length) return EndsEarly(run);
  // A file of the older format that holds entries stays readable to the
  // readers of that format; one without entries takes the later magic with
  // its first entry (FinalCheck).
  run.format = format;
  if (LaterFormat(run.coding) && format == lum::Format::LDX2) {
    if (count > 0) return Fail(run, message::CompactNeedsLaterFormat, run.patchfilename);
    run.format = lum::Format::LDX3;
  }

  transcript::Appending(*run.output, run.patchfilename, count);
  *entrycount = count;
  return true;
}

bool CutInterruptedTail(Run& run, int fd, int32_t tail) {
  if (ftruncate(fd, off_t(run.sources.patchfile.length)) != 0) return WriteFailed(run);
  transcript::RemovedTail(*run.output, tail);
  return true;
}

bool WritePlaceholder(Run& run) {
  // The stream may have been read last; a write must follow a seek.
  if (fseeko(run.patchfile, 0, SEEK_END) != 0) return WriteFailed(run);
  lum::write4(run.patchfile, 0);
  lum::write4(run.patchfile, uint32_t(run.sources.oldfile.length));
  for (int i = 0; i < 4; i++) lum::write4(run.patchfile, 0);
  return true;
}

FILE* ReopenPatchFile(Run& run, int fd) {
  // The encoders leave write errors in the stream's error indicator; the file
  // is not complete then, whatever the flush reports.
  if (fflush(run.patchfile) != 0 || ferror(run.patchfile) || !lum::SyncFile(fd)) {
    Fail(run, message::CloseFailed, run.patchfilename);
    return nullptr;
  }
  // Header fields are written in place from here; the descriptors share the
  // append mode, which would send every write to the end.
  const int flags = fcntl(fd, F_GETFL);
  const int update = flags < 0 || fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
  FILE* file = update < 0 ? nullptr : fdopen(update, "r+b");
  if (file == nullptr) {
    if (update >= 0) close(update);
    Fail(run, message::ReopenFailed, run.patchfilename);
    return nullptr;
  }
  return file;
}

bool CompleteHeaders(Run& run, int64_t entrystart, uint32_t oldcrc, uint32_t type) {
  if (fseeko(run.patchfile, entrystart, SEEK_SET) != 0) return WriteFailed(run);
  lum::write4(run.patchfile, uint32_t(run.kept.size));
  lum::write4(run.patchfile, uint32_t(run.sources.oldfile.length));
  if (oldcrc == 0) {
    transcript::ChecksummingOldFile(*run.output);
    if (!CheckOutput(run)) return false;
    oldcrc = Checksum(run.sources.oldfile);
  } else {
    transcript::OldChecksumKnown(*run.output);
  }
  lum::write4(run.patchfile, oldcrc);
  transcript::ChecksummingNewFile(*run.output);
  if (!CheckOutput(run)) return false;
  lum::write4(run.patchfile, Checksum(run.sources.newfile));
  lum::write4(run.patchfile, type);
  lum::write4(run.patchfile, uint32_t(run.kept.blocks));
  if (fflush(run.patchfile) != 0 || ferror(run.patchfile)) return WriteFailed(run);
  return true;
}

bool FinalCheck(Run& run, int fd, uint32_t entrycount, uint32_t* countread) {
  transcript::FinalCheck(*run.output);
  unsigned char magic[4] = {0, 0, 0, 0};
  if (fseeko(run.patchfile, 0, SEEK_SET) != 0 || fread(magic, 1, 4, run.patchfile) != 4)
    return Fail(run, message::BadPatchFileVersion);
  const lum::Format found = lum::FormatOf(magic);
  if (found != lum::Format::LDX2 && found != lum::Format::LDX3) return Fail(run, message::BadPatchFileVersion);
  transcript::ChecksummingTotal(*run.output);
  if (!CheckOutput(run)) return false;
  // The total covers offset 8 on: the new entry count, then the file from
  // offset 12, whose end is the end of the new entry. The magic is written
  // with them when the file changes its format (an entry-less file of the
  // older format that gets a compact entry).
  unsigned char header[12];
  memcpy(header, MagicOf(run.format), 4);
  const int32_t from = found == run.format ? 4 : 0;
  lum::put32(header + 8, entrycount);
  uint32_t reg = lum::CrcUpdate(0, header + 8, 4);
  const int64_t end = lum::MeasureFile(run.patchfile);
  if (end < lum::PatchHeaderSize || fseeko(run.patchfile, lum::PatchHeaderSize, SEEK_SET) != 0)
    return EndsEarly(run);
  if (!lum::CrcPart(run.patchfile, uint64_t(end - lum::PatchHeaderSize), &reg)) return ReadFailed(run);
  const uint32_t total = lum::CrcFinish(reg);
  lum::put32(header + 4, total);

  // The new entry is on the disk before the header that counts it; the header
  // changes with one write.
  if (!Sync(run, fd)) return false;
  const size_t bytes = sizeof header - size_t(from);
  if (pwrite(fd, header + from, bytes, from) != ssize_t(bytes)) return WriteFailed(run);
  if (!Sync(run, fd)) return false;
  transcript::TotalChecksum(*run.output, total);
  if (!CheckOutput(run)) return false;
  unsigned char count[4];
  if (pread(fd, count, 4, lum::EntryCountOffset) != 4) return EndsEarly(run);
  *countread = lum::get32(count);
  return true;
}

bool ListEntries(Run& run, uint32_t entrycount) {
  lum::ListingHeader(*run.output, run.patchfilename, entrycount);
  // The file as it is now, new entry and all, read by position.
  const int64_t length = lum::MeasureFile(run.patchfile);
  if (length < 0) return EndsEarly(run);
  lum::PatchBytes bytes = lum::FileBytes(fileno(run.patchfile), length);
  for (lum::EntryChain chain = lum::FirstEntry(entrycount); chain.number != 0;) {
    lum::EntryHeader entry;
    if (!lum::ReadEntryHeader(bytes, chain.entry, true, &entry)) return EndsEarly(run);
    lum::ListingRow(*run.output, entry);
    lum::NextEntry(chain, entry.patchsize);
  }
  return true;
}

bool RestorePatchFile(int fd, int64_t length, const unsigned char header[8]) {
  // The descriptor shares the append mode of the stream it was taken from,
  // under which pwrite would append.
  if (fd < 0) return false;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0) return false;
  if (pwrite(fd, header, 8, lum::TotalChecksumOffset) != 8) return false;
  return ftruncate(fd, off_t(length)) == 0;
}

}  // namespace lumdelta
