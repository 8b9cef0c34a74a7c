#include "patchfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "bigendian.h"
#include "crc.h"
#include "format.h"
#include "frame.h"
#include "lumdelta.h"

namespace lumdelta {

namespace {

[[noreturn]] void UnexpectedEnd() { CloseAndExit("Bad patchfile (unexpected end of file)", 15, true); }

[[noreturn]] void WriteFailed() { CloseAndExit("\nError while writing.\n", 15, true); }

uint32_t ReadField() {
  uint32_t value;
  if (lum::read4L(&value, patchfile) != 1) UnexpectedEnd();
  return value;
}

bool SameOpenFile(int fd, FILE* file) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && fstat(fileno(file), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

uint32_t Checksum(FILE* file) {
  uint32_t crc;
  if (!lum::CRC(file, &crc)) CloseAndExit("Error while reading.", 15, true);
  return crc;
}

void CreatePatchHeader() {
  printf(" Creating patchfile\n");
  if (fwrite(lum::MagicLDX2, 1, 4, patchfile) != 4) WriteFailed();
  lum::write4(patchfile, 0);
  lum::write4(patchfile, 1);
}

uint32_t ValidatePatchFile(uint32_t* oldcrc) {
  printf(" CRC old...\n");
  if (fseeko(oldfile, 0, SEEK_SET) != 0) CloseAndExit("Error while reading.", 15, true);
  *oldcrc = Checksum(oldfile);
  printf("\x1b[1A\x1b[K");

  unsigned char magic[4];
  if (fseeko(patchfile, 0, SEEK_SET) != 0 || fread(magic, 1, 4, patchfile) != 4) UnexpectedEnd();
  if (memcmp(magic, lum::MagicLDX2, 4) != 0) {
    if (memcmp(magic, "LDX", 3) == 0) CloseAndExit("Bad patchfile version.", 15, false);
    printf("File %s is not a LumDelta patchfile.\n", patchfilename);
    CloseAndExit(nullptr, 15, false);
  }
  const uint32_t stored = ReadField();
  printf(" CRC patch...\n");
  if (Checksum(patchfile) != stored) CloseAndExit("Bad patchfile (CRC error).", 15, false);
  printf("\x1b[1A\x1b[K");

  const uint32_t count = ReadField();
  int64_t entry = lum::PatchHeaderSize;
  for (uint32_t k = 1; k <= count && k != 0; k++) {
    const uint32_t patchsize = ReadField();
    const uint32_t filesize = ReadField();
    const uint32_t crcold = ReadField();
    if (crcold == *oldcrc && filesize == uint32_t(oldfilelength)) {
      printf("Patches for %s already in %s.\n", oldfilename, patchfilename);
      CloseAndExit(nullptr, 5, false);
    }
    // An entry is never shorter than its header, so the walk always moves
    // forward and ends within the file's size.
    if (patchsize < uint32_t(lum::EntryFieldsAfterSize)) UnexpectedEnd();
    entry += 4 + int64_t(patchsize);
    if (entry > patchfilelength || fseeko(patchfile, entry, SEEK_SET) != 0) UnexpectedEnd();
  }
  if (entry != patchfilelength) UnexpectedEnd();

  printf(" File %s contains patches for %ld file%s - appending new data.\n", patchfilename, long(count),
         count > 1 ? "s" : "");
  return count;
}

void WritePlaceholder() {
  lum::write4(patchfile, 0);
  lum::write4(patchfile, uint32_t(oldfilelength));
  for (int i = 0; i < 4; i++) lum::write4(patchfile, 0);
}

void ReopenPatchFile(int fd) {
  // The encoders leave write errors in the stream's error indicator; the file
  // is not complete then, whatever fclose reports.
  bool failed = ferror(patchfile) != 0;
  if (fclose(patchfile) != 0) failed = true;
  patchfile = nullptr;
  if (failed) {
    printf("\nError while closing %s.\n\n", patchfilename);
    CloseAndExit(nullptr, 15, true);
  }
  patchfile = fopen(patchfilename, "r+b");
  // The name must still lead to the file this run appended to.
  if (patchfile == nullptr || !SameOpenFile(fd, patchfile)) {
    printf("\nError while opening %s.\n\n", patchfilename);
    CloseAndExit(nullptr, 15, true);
  }
}

void CompleteHeaders(uint32_t entrycount, int64_t entrystart, uint32_t oldcrc, uint32_t type) {
  if (fseeko(patchfile, lum::EntryCountOffset, SEEK_SET) != 0) WriteFailed();
  lum::write4(patchfile, entrycount);
  if (fseeko(patchfile, entrystart, SEEK_SET) != 0) WriteFailed();
  lum::write4(patchfile, uint32_t(BlockDataA.size));
  lum::write4(patchfile, uint32_t(oldfilelength));
  if (oldcrc == 0) {
    if (fseeko(oldfile, 0, SEEK_SET) != 0) CloseAndExit("Error while reading.", 15, true);
    printf(" CRC old...\n");
    oldcrc = Checksum(oldfile);
  } else {
    printf("\n");
  }
  lum::write4(patchfile, oldcrc);
  if (fseeko(newfile, 0, SEEK_SET) != 0) CloseAndExit("Error while reading.", 15, true);
  printf("\x1b[1A\x1b[K CRC new...\n");
  lum::write4(patchfile, Checksum(newfile));
  lum::write4(patchfile, type);
  lum::write4(patchfile, uint32_t(BlockDataA.blocks));
  if (fflush(patchfile) != 0 || ferror(patchfile)) WriteFailed();
}

uint32_t FinalCheck() {
  printf("\x1b[1A\x1b[K Final check:\n");
  unsigned char magic[4] = {0, 0, 0, 0};
  if (fseeko(patchfile, 0, SEEK_SET) != 0 || fread(magic, 1, 4, patchfile) != 4 ||
      memcmp(magic, lum::MagicLDX2, 4) != 0)
    CloseAndExit("Bad patchfile version.", 15, true);
  printf(" CRC total...\n");
  if (fseeko(patchfile, 4, SEEK_CUR) != 0) UnexpectedEnd();
  const uint32_t total = Checksum(patchfile);
  printf("\x1b[1A\x1b[K CRC total %08lx\n", static_cast<unsigned long>(total));
  if (fseeko(patchfile, -4, SEEK_CUR) != 0) UnexpectedEnd();
  lum::write4(patchfile, total);
  if (lum::fflushp(patchfile) != 0 || ferror(patchfile)) WriteFailed();
  return ReadField();
}

void ListEntries(uint32_t entrycount) {
  printf(" File %s contains patches for %ld file%s.\n filesize |   CRCold |   CRCnew | type | patchsize |  blocks\n",
         patchfilename, long(entrycount), entrycount == 1 ? "" : "s");
  int64_t entry = lum::PatchHeaderSize;
  for (uint32_t k = 1; k <= entrycount && k != 0; k++) {
    if (fseeko(patchfile, entry, SEEK_SET) != 0) UnexpectedEnd();
    const uint32_t patchsize = ReadField();
    const uint32_t filesize = ReadField();
    const uint32_t crcold = ReadField();
    const uint32_t crcnew = ReadField();
    const uint32_t type = ReadField();
    const uint32_t blocks = ReadField();
    printf("%9ld |", long(filesize));
    printf(" %08lx |", static_cast<unsigned long>(crcold));
    printf(" %08lx |", static_cast<unsigned long>(crcnew));
    printf("%5ld |%10ld |", long(type), long(patchsize));
    printf("%8lu\n", static_cast<unsigned long>(blocks & 0x7fffffff));
    entry += 4 + int64_t(patchsize);
  }
}

bool RestorePatchFile(int fd, int64_t length, const unsigned char header[8]) {
  // The descriptor shares the append mode of the stream it was taken from,
  // under which pwrite would append; the stream is closed by now.
  if (fd < 0) return false;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0) return false;
  if (ftruncate(fd, off_t(length)) != 0) return false;
  return pwrite(fd, header, 8, lum::TotalChecksumOffset) == 8;
}

}  // namespace lumdelta
