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
#include "state.h"

namespace lumdelta {

namespace {

bool UnexpectedEnd(Run& run) { return Fail(run, "Bad patchfile (unexpected end of file)", 15, true); }

bool WriteFailed(Run& run) { return Fail(run, "\nError while writing.\n", 15, true); }

bool ReadFailed(Run& run) { return Fail(run, "Error while reading.", 15, true); }

bool Sync(Run& run, int fd) { return lum::SyncFile(fd) || WriteFailed(run); }

}  // namespace

bool Checksum(Run& run, FILE* file, uint32_t* crc) { return lum::CRC(file, crc) || ReadFailed(run); }

bool CreatePatchHeader(Run& run) {
  lum::Print(*run.output, " Creating patchfile\n");
  if (fwrite(lum::MagicLDX2, 1, 4, run.patchfile) != 4) return WriteFailed(run);
  // The checksum of offsets 8 .. 11 holding a count of 0 is 0.
  lum::write4(run.patchfile, 0);
  lum::write4(run.patchfile, 0);
  return true;
}

int32_t InterruptedAppendEnd(Run& run) {
  lum::PatchBytes bytes = lum::ImageBytes(run.patchfilemem, run.patchfilelength);
  return int32_t(lum::InterruptedAppendEnd(bytes));
}

bool ValidatePatchFile(Run& run, uint32_t* oldcrc, uint32_t* entrycount) {
  lum::Print(*run.output, " CRC old...\n");
  if (!CheckOutput(run)) return false;
  if (fseeko(run.oldfile, 0, SEEK_SET) != 0) return ReadFailed(run);
  if (!Checksum(run, run.oldfile, oldcrc)) return false;
  lum::Print(*run.output, "\x1b[1A\x1b[K");

  // The header and the chain are read from the image, which holds the file
  // up to patchfilelength; the checksum is taken from the file itself.
  lum::PatchHeader header;
  const size_t got = lum::GetPatchHeader(run.patchfilemem, run.patchfilelength, &header);
  if (got < 4) return UnexpectedEnd(run);
  if (memcmp(header.magic, lum::MagicLDX2, 4) != 0) {
    if (memcmp(header.magic, "LDX", 3) == 0) return Fail(run, "Bad patchfile version.", 15, false);
    return FailWith(run, 15, false, "File %s is not a LumDelta patchfile.\n", run.patchfilename);
  }
  if (got < 8) return UnexpectedEnd(run);
  lum::Print(*run.output, " CRC patch...\n");
  if (!CheckOutput(run)) return false;
  uint32_t reg = 0;
  if (fseeko(run.patchfile, lum::EntryCountOffset, SEEK_SET) != 0 ||
      !lum::CrcPart(run.patchfile, uint64_t(run.patchfilelength - lum::EntryCountOffset), &reg))
    return ReadFailed(run);
  if (lum::CrcFinish(reg) != header.checksum) return Fail(run, "Bad patchfile (CRC error).", 15, false);
  lum::Print(*run.output, "\x1b[1A\x1b[K");
  if (got < size_t(lum::PatchHeaderSize)) return UnexpectedEnd(run);
  const uint32_t count = header.entrycount;
  lum::PatchBytes bytes = lum::ImageBytes(run.patchfilemem, run.patchfilelength);
  lum::EntryChain chain = lum::FirstEntry(count);
  while (chain.number != 0) {
    lum::EntryHeader entry;
    if (!lum::ReadEntryHeader(bytes, chain.entry, false, &entry)) return UnexpectedEnd(run);
    if (lum::IsEntryFor(entry, run.oldfilelength, *oldcrc))
      return FailWith(run, 5, false, "Patches for %s already in %s.\n", run.oldfilename, run.patchfilename);
    // An entry is never shorter than its header, so the walk always moves
    // forward and ends within the file's size.
    if (!lum::IsWholeEntry(chain.entry, entry.patchsize, run.patchfilelength)) return UnexpectedEnd(run);
    lum::NextEntry(chain, entry.patchsize);
  }
  if (chain.entry != run.patchfilelength) return UnexpectedEnd(run);

  lum::Print(*run.output, " File %s contains patches for %ld file%s - appending new data.\n", run.patchfilename,
             long(count), count > 1 ? "s" : "");
  *entrycount = count;
  return true;
}

bool CutInterruptedTail(Run& run, int fd, int32_t tail) {
  if (ftruncate(fd, off_t(run.patchfilelength)) != 0) return WriteFailed(run);
  lum::Print(*run.output, " Removed %ld bytes left behind by an interrupted run.\n", long(tail));
  return true;
}

bool WritePlaceholder(Run& run) {
  // The stream may have been read last; a write must follow a seek.
  if (fseeko(run.patchfile, 0, SEEK_END) != 0) return WriteFailed(run);
  lum::write4(run.patchfile, 0);
  lum::write4(run.patchfile, uint32_t(run.oldfilelength));
  for (int i = 0; i < 4; i++) lum::write4(run.patchfile, 0);
  return true;
}

FILE* ReopenPatchFile(Run& run, int fd) {
  // The encoders leave write errors in the stream's error indicator; the file
  // is not complete then, whatever the flush reports.
  if (fflush(run.patchfile) != 0 || ferror(run.patchfile) || !lum::SyncFile(fd)) {
    FailWith(run, 15, true, "\nError while closing %s.\n\n", run.patchfilename);
    return nullptr;
  }
  // Header fields are written in place from here; the descriptors share the
  // append mode, which would send every write to the end.
  const int flags = fcntl(fd, F_GETFL);
  const int update = flags < 0 || fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0 ? -1 : dup(fd);
  FILE* file = update < 0 ? nullptr : fdopen(update, "r+b");
  if (file == nullptr) {
    if (update >= 0) close(update);
    FailWith(run, 15, true, "\nError while opening %s.\n\n", run.patchfilename);
    return nullptr;
  }
  return file;
}

bool CompleteHeaders(Run& run, int64_t entrystart, uint32_t oldcrc, uint32_t type) {
  if (fseeko(run.patchfile, entrystart, SEEK_SET) != 0) return WriteFailed(run);
  lum::write4(run.patchfile, uint32_t(run.BlockDataA.size));
  lum::write4(run.patchfile, uint32_t(run.oldfilelength));
  if (oldcrc == 0) {
    if (fseeko(run.oldfile, 0, SEEK_SET) != 0) return ReadFailed(run);
    lum::Print(*run.output, " CRC old...\n");
    if (!CheckOutput(run) || !Checksum(run, run.oldfile, &oldcrc)) return false;
  } else {
    lum::Print(*run.output, "\n");
  }
  lum::write4(run.patchfile, oldcrc);
  if (fseeko(run.newfile, 0, SEEK_SET) != 0) return ReadFailed(run);
  lum::Print(*run.output, "\x1b[1A\x1b[K CRC new...\n");
  uint32_t newcrc;
  if (!CheckOutput(run) || !Checksum(run, run.newfile, &newcrc)) return false;
  lum::write4(run.patchfile, newcrc);
  lum::write4(run.patchfile, type);
  lum::write4(run.patchfile, uint32_t(run.BlockDataA.blocks));
  if (fflush(run.patchfile) != 0 || ferror(run.patchfile)) return WriteFailed(run);
  return true;
}

bool FinalCheck(Run& run, int fd, uint32_t entrycount, uint32_t* countread) {
  lum::Print(*run.output, "\x1b[1A\x1b[K Final check:\n");
  unsigned char magic[4] = {0, 0, 0, 0};
  if (fseeko(run.patchfile, 0, SEEK_SET) != 0 || fread(magic, 1, 4, run.patchfile) != 4 ||
      memcmp(magic, lum::MagicLDX2, 4) != 0)
    return Fail(run, "Bad patchfile version.", 15, true);
  lum::Print(*run.output, " CRC total...\n");
  if (!CheckOutput(run)) return false;
  // The total covers offset 8 on: the new entry count, then the file from
  // offset 12, whose end is the end of the new entry.
  unsigned char header[8];
  lum::put32(header + 4, entrycount);
  uint32_t reg = lum::CrcUpdate(0, header + 4, 4);
  const int64_t end = lum::MeasureFile(run.patchfile);
  if (end < lum::PatchHeaderSize || fseeko(run.patchfile, lum::PatchHeaderSize, SEEK_SET) != 0)
    return UnexpectedEnd(run);
  if (!lum::CrcPart(run.patchfile, uint64_t(end - lum::PatchHeaderSize), &reg)) return ReadFailed(run);
  const uint32_t total = lum::CrcFinish(reg);
  lum::put32(header, total);

  // The new entry is on the disk before the header that counts it; the header
  // changes with one write.
  if (!Sync(run, fd)) return false;
  if (pwrite(fd, header, sizeof header, lum::TotalChecksumOffset) != ssize_t(sizeof header)) return WriteFailed(run);
  if (!Sync(run, fd)) return false;
  lum::Print(*run.output, "\x1b[1A\x1b[K CRC total %08lx\n", static_cast<unsigned long>(total));
  if (!CheckOutput(run)) return false;
  unsigned char count[4];
  if (pread(fd, count, 4, lum::EntryCountOffset) != 4) return UnexpectedEnd(run);
  *countread = lum::get32(count);
  return true;
}

bool ListEntries(Run& run, uint32_t entrycount) {
  lum::Print(
      *run.output,
      " File %s contains patches for %ld file%s.\n filesize |   CRCold |   CRCnew | type | patchsize |  blocks\n",
      run.patchfilename, long(entrycount), entrycount == 1 ? "" : "s");
  // The file as it is now, new entry and all, read by position.
  const int64_t length = lum::MeasureFile(run.patchfile);
  if (length < 0) return UnexpectedEnd(run);
  lum::PatchBytes bytes = lum::FileBytes(fileno(run.patchfile), length);
  for (lum::EntryChain chain = lum::FirstEntry(entrycount); chain.number != 0;) {
    lum::EntryHeader entry;
    if (!lum::ReadEntryHeader(bytes, chain.entry, true, &entry)) return UnexpectedEnd(run);
    lum::Print(*run.output, "%9ld |", long(entry.filesize));
    lum::Print(*run.output, " %08lx |", static_cast<unsigned long>(entry.CRCold));
    lum::Print(*run.output, " %08lx |", static_cast<unsigned long>(entry.CRCnew));
    lum::Print(*run.output, "%5ld |%10ld |", long(entry.type), long(entry.patchsize));
    lum::Print(*run.output, "%8lu\n", static_cast<unsigned long>(entry.blocks & 0x7fffffff));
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
