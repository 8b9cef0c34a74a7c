#include "lumfix.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "bigendian.h"
#include "crc.h"
#include "decode.h"
#include "files.h"
#include "format.h"
#include "frame.h"
#include "version.h"

namespace lumfix {

FILE* oldfile;
FILE* patchfile;
FILE* newfile;
FILE* tmpfile1;
const char* newfilename;
const char* patchfilename;
const char* oldfilelabel;
lum::FileIdentity newfileid;
struct stat* statmem;
unsigned char* blockmarkbuffer;
bool NoVersion;
int64_t oldfilelength;
int64_t patchfilelength;
uint32_t patchsize;
uint32_t type;
uint32_t blocks;
uint32_t relativstart;

namespace {

const char version[] = "$VER: lumfix 2.5 (25.02.98)";
const char help[] = "Usage:\nlumfix <oldfile> <patchfile> <newfile> [RECURSIVE] [NOVERSION | QUIET]";

// Values of one run.
bool recursive;
bool quiet;
const char* firstoldname;

void CloseFile(FILE*& file) {
  if (file != nullptr) fclose(file);
  file = nullptr;
}

[[noreturn]] void FailWith(const char* format, const char* name) {
  printf(format, name);
  CloseAndExit("");
}

// The version finder of this program: nothing with NOVERSION, and a short read
// ends the run.
const char* FindVersionText(FILE* file) {
  if (NoVersion) return nullptr;
  const char* text;
  if (!lum::FindVersion(file, &text)) {
    printf("Error while reading.\n");
    CloseAndExit("");
  }
  return text;
}

uint32_t Checksum(FILE* file) {
  uint32_t crc;
  if (!lum::CRC(file, &crc)) {
    printf("Error while reading.\n");
    CloseAndExit("");
  }
  return crc;
}

// Sizes are signed 32-bit in the format; a larger file is refused, never wrapped.
int64_t MeasureInput(FILE* file, const char* name) {
  int64_t size = lum::MeasureFile(file);
  if (size < 0) FailWith("Seek error in %s\n", name);
  if (size > lum::MaxFileLength) FailWith("File %s is too large (2147483648 bytes or more).\n", name);
  return size;
}

void ValidateHeader() {
  unsigned char magic[4] = {0, 0, 0, 0};
  size_t got = fread(magic, 1, 4, patchfile);
  if (memcmp(magic, lum::MagicLDX2, 4) == 0) return;
  if (got < 4 || memcmp(magic, "LDX", 3) != 0) FailWith("File %s is not a LumDelta patchfile.\n", patchfilename);
  printf("File format not supported - please use LumFix version ");
  if (magic[3] == '0') CloseAndExit("1.4");
  if (magic[3] == '1') CloseAndExit("1.6");
  printf("%c", magic[3]);
  CloseAndExit("");
}

[[noreturn]] void UnexpectedEnd() { CloseAndExit("Bad patchfile (unexpected end of file)"); }

uint32_t ReadEntryField() {
  uint32_t v;
  if (lum::read4L(&v, patchfile) != 1) UnexpectedEnd();
  return v;
}

// Walks the entry chain from offset 12 to the entry whose filesize and CRCold
// match the old file. Leaves the patch file behind that entry's CRCold and
// returns its number, or 0 when no entry matches. Every step moves forward and
// reads whole fields, so the walk is bounded by the patch file's size.
uint32_t SelectEntry(uint32_t entrycount, uint32_t oldcrc) {
  int64_t e = lum::PatchHeaderSize;
  for (uint32_t j = 1; j <= entrycount && j != 0; j++) {
    if (fseeko(patchfile, e, SEEK_SET) != 0) UnexpectedEnd();
    patchsize = ReadEntryField();
    uint32_t filesize = ReadEntryField();
    uint32_t crcold = ReadEntryField();
    if (crcold == oldcrc && int64_t(filesize) == oldfilelength) return j;
    e += 4 + int64_t(patchsize);
  }
  return 0;
}

void PrintFinalLine(uint32_t pass) {
  if (quiet) return;
  const char* text = FindVersionText(newfile);
  if (!recursive) {
    if (text != nullptr) printf(" New file is\x1b[9C%s\n", text);
    return;
  }
  if (text == nullptr) {
    printf("\n");
    return;
  }
  const char* columns = pass == 2 ? "9" : pass <= 10 ? "18" : "19";
  printf("\n New file is\x1b[%sC%s\n", columns, text);
}

// Copies the verified new file into a temporary file that becomes the old file
// of the next pass.
void HandOver() {
  tmpfile1 = lum::OpenTempFile();
  if (tmpfile1 == nullptr) CloseAndExit("Cannot open temporary file.");
  int64_t left = lum::MeasureFile(newfile);
  if (left < 0) CloseAndExit("Error while reading temporary file");
  while (left > 0) {
    size_t n = left < int64_t(lum::bufsize) ? size_t(left) : size_t(lum::bufsize);
    if (fread(lum::buffer, 1, n, newfile) != n) CloseAndExit("Error while reading temporary file");
    if (fwrite(lum::buffer, 1, n, tmpfile1) != n) CloseAndExit("Error while writing temporary file");
    left -= int64_t(n);
  }
  if (fflush(tmpfile1) != 0) CloseAndExit("Error while writing temporary file");
  CloseFile(oldfile);
  oldfile = tmpfile1;
  tmpfile1 = nullptr;
  oldfilelabel = "temporary file";
  if (!quiet) printf("\x1b[1A");
}

void OpenNewFileForWriting() {
  CloseFile(newfile);
  newfile = fopen(newfilename, "wb");
  if (newfile == nullptr) FailWith("Error while opening %s.\n", newfilename);
  newfileid = lum::IdentifyOpenFile(newfile);
  static char newfilebuffer[1 << 16];
  setvbuf(newfile, newfilebuffer, _IOFBF, sizeof newfilebuffer);
}

void ReopenNewFileForReading() {
  if (fclose(newfile) != 0) {
    newfile = nullptr;
    FailWith("Error while closing %s.\n", newfilename);
  }
  newfile = fopen(newfilename, "rb");
  if (newfile == nullptr) FailWith("Error while opening %s.\n", newfilename);
}

}  // namespace

void ResetLumFix() {
  oldfile = patchfile = newfile = tmpfile1 = nullptr;
  newfilename = patchfilename = oldfilelabel = nullptr;
  statmem = nullptr;
  blockmarkbuffer = nullptr;
  NoVersion = false;
  oldfilelength = patchfilelength = 0;
  patchsize = type = blocks = relativstart = 0;
  recursive = quiet = false;
  firstoldname = nullptr;
  newfileid = lum::FileIdentity{false, 0, 0};
}

void CloseAndExit(const char* message) {
  if (message != nullptr) printf("%s\n", message);
  CloseFile(oldfile);
  CloseFile(newfile);
  CloseFile(patchfile);
  CloseFile(tmpfile1);
  lum::ReleaseFrame();
  free(blockmarkbuffer);
  blockmarkbuffer = nullptr;
  free(statmem);
  statmem = nullptr;
  if (message == nullptr) lum::EndProcess(0);
  // Only the regular file this run opened for writing, and only while the name
  // still names it.
  if (lum::NamesFile(newfilename, newfileid) && remove(newfilename) == 0)
    printf("File %s deleted.\n", newfilename);
  newfileid = lum::FileIdentity{false, 0, 0};
  lum::EndProcess(15);
}

void LumFix(int argc, char** argv) {
  if (!lum::AllocateClimask(argc)) CloseAndExit("Not enough memory");
  if (lum::SearchArg("?", argc, argv)) {
    printf("%s\n%s\n", version + 6, help);
    lum::ReleaseFrame();
    lum::EndProcess(0);
  }
  recursive = lum::SearchArg("recursive", argc, argv) != 0;
  quiet = lum::SearchArg("quiet", argc, argv) != 0;
  NoVersion = lum::SearchArg("noversion", argc, argv) != 0;
  int oldarg = lum::SearchArg(nullptr, argc, argv);
  int patcharg = lum::SearchArg(nullptr, argc, argv);
  int newarg = lum::SearchArg(nullptr, argc, argv);
  if (oldarg == 0 || patcharg == 0 || newarg == 0) {
    printf("Required arguments missing.\n");
    CloseAndExit(help);
  }
  statmem = static_cast<struct stat*>(lum::lumalloc(sizeof(struct stat)));
  if (statmem == nullptr) CloseAndExit("Not enough memory");
  if (!lum::AllocateBuffer()) CloseAndExit("Not enough memory");

  firstoldname = argv[oldarg];
  patchfilename = argv[patcharg];
  newfilename = argv[newarg];
  oldfilelabel = firstoldname;
  oldfile = fopen(firstoldname, "rb");
  if (oldfile == nullptr) FailWith("Error while opening %s.\n", firstoldname);
  patchfile = fopen(patchfilename, "rb");
  if (patchfile == nullptr) FailWith("Error while opening %s.\n", patchfilename);

  // Opening the new file truncates it: it must not be one of the inputs.
  if (lum::SameFile(newfilename, oldfile) || lum::SameFile(newfilename, patchfile))
    FailWith("New file %s is the old file or the patch file.\n", newfilename);

  for (uint32_t pass = 1;; pass++) {
    oldfilelength = MeasureInput(oldfile, oldfilelabel);
    patchfilelength = MeasureInput(patchfile, patchfilename);
    relativstart = 0;

    ValidateHeader();
    uint32_t stored = 0;
    (void)lum::read4L(&stored, patchfile);
    if (Checksum(patchfile) != stored) FailWith("Corrupt patchfile %s (CRC error)\n", patchfilename);
    uint32_t entrycount = 0;
    (void)lum::read4L(&entrycount, patchfile);

    if (recursive && blockmarkbuffer == nullptr) {
      // Only entries that start inside the file can be selected and marked; each
      // step along the chain moves at least 4 bytes (patchsize may be 0).
      int64_t fit = patchfilelength > lum::PatchHeaderSize ? (patchfilelength - lum::PatchHeaderSize) / 4 : 0;
      int64_t marks = (int64_t(entrycount) < fit ? int64_t(entrycount) : fit) + 1;
      blockmarkbuffer = static_cast<unsigned char*>(lum::lumcalloc(size_t(marks)));
      if (blockmarkbuffer == nullptr) CloseAndExit("Not enough memory");
    }

    uint32_t oldcrc = Checksum(oldfile);
    uint32_t j = SelectEntry(entrycount, oldcrc);
    if (j == 0) {
      if (pass == 1 || !recursive) CloseAndExit("No matching patches.");
      PrintFinalLine(pass);
      break;
    }
    if (blockmarkbuffer != nullptr) {
      if (blockmarkbuffer[j]) CloseAndExit("\nCircular reference. Patch aborted.");
      blockmarkbuffer[j] = 1;
    }
    uint32_t crcnew = ReadEntryField();
    type = ReadEntryField();
    blocks = ReadEntryField();

    if (!quiet) {
      printf("\x1b[K Applying patches");
      if (recursive && pass > 1) printf(" (pass %u)", pass);
      const char* text = FindVersionText(oldfile);
      if (text != nullptr) printf(" to %s", text);
      printf("... ");
      fflush(stdout);
    }

    OpenNewFileForWriting();
    if (type < 1 || type > 4) CloseAndExit("Bad patchfile (illegal block type)");
    DecodeBlocks();
    ReopenNewFileForReading();
    if (Checksum(newfile) != crcnew) FailWith(" Patch failed - CRC error in %s\n", newfilename);
    if (!quiet) printf("OK\n");

    if (!recursive) {
      PrintFinalLine(pass);
      break;
    }
    HandOver();
  }

  if (stat(firstoldname, statmem) == 0) chmod(newfilename, statmem->st_mode & 07777);
  CloseAndExit(nullptr);
}

}  // namespace lumfix
