#include "lumfix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "copy.h"
#include "crc.h"
#include "decode.h"
#include "entrychain.h"
#include "files.h"
#include "format.h"
#include "frame.h"
#include "signals.h"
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
uint32_t blockmarklength;  // bytes of blockmarkbuffer
bool saidwaiting;
// Set once newfileid holds the new file, for the interruption handler.
volatile sig_atomic_t newfileopened;

using lum::CloseFile;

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

// `got` is the number of header bytes the file has.
void ValidateMagic(const lum::PatchHeader& header, size_t got) {
  const unsigned char* magic = header.magic;
  if (memcmp(magic, lum::MagicLDX2, 4) == 0) return;
  if (got < 4 || memcmp(magic, "LDX", 3) != 0) FailWith("File %s is not a LumDelta patchfile.\n", patchfilename);
  printf("File format not supported - please use LumFix version ");
  if (magic[3] == '0') CloseAndExit("1.4");
  if (magic[3] == '1') CloseAndExit("1.6");
  printf("%c", magic[3]);
  CloseAndExit("");
}

[[noreturn]] void UnexpectedEnd() { CloseAndExit("Bad patchfile (unexpected end of file)"); }

[[noreturn]] void ReadFailed() {
  printf("Error while reading.\n");
  CloseAndExit("");
}


// Standard output that can no longer be written (a pipe closed by its
// reader) ends the run as a failed write does.
void CheckOutput() {
  if (!lum::FlushOutput()) CloseAndExit("Error while writing output.");
}

// A pass reads the patch file under a shared lock, so it never sees the half
// of an entry that lumdelta is appending; lumdelta waits in turn.
void LockPatchFile() {
  const int fd = fileno(patchfile);
  lum::LockResult lock = lum::LockFile(fd, false, false);
  if (lock == lum::LockBusy) {
    // Between passes the cursor stands on the last pass's line: clear it.
    if (!quiet && !saidwaiting) printf("\x1b[KWaiting for another run to finish with %s.\n", patchfilename);
    saidwaiting = true;
    CheckOutput();
    lock = lum::LockFile(fd, false, true);
  }
  if (lock == lum::LockBusy || lock == lum::LockFailed) FailWith("Error while locking %s.\n", patchfilename);
}

// The end of the entry chain in front of an interrupted lumdelta run's
// remains, or -1 when the patch file is not such a file.
int64_t InterruptedAppendEnd() {
  lum::PatchBytes bytes = lum::FileBytes(fileno(patchfile), patchfilelength);
  const int64_t end = lum::InterruptedAppendEnd(bytes);
  if (bytes.failed) ReadFailed();
  return end;
}

// Walks the entry chain to the entry whose filesize and CRCold match the old
// file, and returns its number, with its fields read and the patch file
// positioned at its block stream; 0 when no entry matches. Only the entry
// looked at must lie in the file (an entry shorter than its header is walked
// over); every step moves forward and reads whole fields, so the walk is
// bounded by the patch file's size: the number returned is at most
// (patchfilelength - 12) / 4.
uint32_t SelectEntry(uint32_t entrycount, uint32_t oldcrc, uint32_t* crcnew) {
  lum::PatchBytes bytes = lum::FileBytes(fileno(patchfile), patchfilelength);
  for (lum::EntryChain chain = lum::FirstEntry(entrycount); chain.number != 0;) {
    lum::EntryHeader entry;
    if (!lum::ReadEntryHeader(bytes, chain.entry, false, &entry)) {
      if (bytes.failed) ReadFailed();
      UnexpectedEnd();
    }
    patchsize = entry.patchsize;
    if (lum::IsEntryFor(entry, oldfilelength, oldcrc)) {
      if (!lum::ReadEntryHeader(bytes, chain.entry, true, &entry)) {
        if (bytes.failed) ReadFailed();
        UnexpectedEnd();
      }
      if (fseeko(patchfile, chain.entry + lum::EntryHeaderSize, SEEK_SET) != 0) UnexpectedEnd();
      *crcnew = entry.CRCnew;
      type = entry.type;
      blocks = entry.blocks;
      return chain.number;
    }
    lum::NextEntry(chain, entry.patchsize);
  }
  return 0;
}

// One mark per entry that can start in the patch file of this pass; the
// marks of earlier passes are kept when the file has grown since.
void SizeMarks(uint32_t entrycount) {
  const int64_t fit = patchfilelength > lum::PatchHeaderSize ? (patchfilelength - lum::PatchHeaderSize) / 4 : 0;
  const int64_t marks = std::min<int64_t>(entrycount, fit) + 1;
  if (marks <= int64_t(blockmarklength)) return;
  unsigned char* grown = static_cast<unsigned char*>(lum::lumcalloc(size_t(marks)));
  if (grown == nullptr) CloseAndExit("Not enough memory");
  if (blockmarkbuffer != nullptr) memcpy(grown, blockmarkbuffer, blockmarklength);
  free(blockmarkbuffer);
  blockmarkbuffer = grown;
  blockmarklength = uint32_t(marks);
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
  switch (lum::CopyThroughBuffer(newfile, tmpfile1, uint64_t(left))) {
    case lum::CopyResult::Done: break;
    case lum::CopyResult::WriteFailed: CloseAndExit("Error while writing temporary file");
    default: CloseAndExit("Error while reading temporary file");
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
  // Readable and writable by its owner only while it is written (an existing
  // file too): the old file's bits, which may let others read it, come once
  // the file is complete.
  // Interruptions wait until the file is known to the handler, which must
  // remove what this open creates; not for a FIFO, whose open may wait for
  // its reader.
  struct stat st;
  const bool hold = stat(newfilename, &st) != 0 || !S_ISFIFO(st.st_mode);
  if (hold) lum::HoldInterruptions();
  const int fd = open(newfilename, O_WRONLY | O_CREAT | O_TRUNC, S_IRUSR | S_IWUSR);
  newfile = fd < 0 ? nullptr : fdopen(fd, "wb");
  if (newfile == nullptr) {
    if (fd >= 0) close(fd);
    FailWith("Error while opening %s.\n", newfilename);
  }
  newfileid = lum::IdentifyOpenFile(fd, newfilename);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  newfileopened = 1;
  if (hold) lum::ReleaseInterruptions();
  if (newfileid.regular) fchmod(fd, S_IRUSR | S_IWUSR);
  static char newfilebuffer[1 << 16];
  setvbuf(newfile, newfilebuffer, _IOFBF, sizeof newfilebuffer);
}

void ReopenNewFileForReading() {
  if (!CloseFile(newfile)) FailWith("Error while closing %s.\n", newfilename);
  newfile = fopen(newfilename, "rb");
  // What is verified must be the file just written, not what the name may
  // lead to by now.
  struct stat st;
  if (newfile == nullptr || fstat(fileno(newfile), &st) != 0 || uint64_t(st.st_dev) != newfileid.device ||
      uint64_t(st.st_ino) != newfileid.inode)
    FailWith("Error while opening %s.\n", newfilename);
}

// The first old file's permission bits, set on the open new file and only on
// a regular file, never on a device that the name leads to. Set-user-ID and
// set-group-ID stay only when the new file has the old file's owner and
// group. Failures are silent.
void CopyPermissionBits() {
  struct stat st;
  if (stat(firstoldname, statmem) != 0 || fstat(fileno(newfile), &st) != 0 || !S_ISREG(st.st_mode)) return;
  mode_t mode = statmem->st_mode & 07777;
  if (st.st_uid != statmem->st_uid || st.st_gid != statmem->st_gid) mode &= ~mode_t(S_ISUID | S_ISGID);
  (void)fchmod(fileno(newfile), mode);
}

// SIGINT, SIGTERM, SIGHUP: the new file goes as after a failed run.
// Async-signal-safe calls only.
void OnInterrupt(int) {
  lum::SafePrint("\nInterrupted.\n");
  if (newfileopened && lum::RemoveFile(newfileid)) {
    lum::SafePrint("File ");
    lum::SafePrint(newfilename);
    lum::SafePrint(" deleted.\n");
  }
  _exit(15);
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
  newfileid = lum::FileIdentity{};
  newfileopened = 0;
  blockmarklength = 0;
  saidwaiting = false;
}

void CloseAndExit(const char* message) {
  lum::HoldInterruptions();
  if (message != nullptr) printf("%s\n", message);
  CloseFile(oldfile);
  CloseFile(newfile);
  CloseFile(patchfile);
  CloseFile(tmpfile1);
  lum::ReleaseFrame();
  free(blockmarkbuffer);
  blockmarkbuffer = nullptr;
  blockmarklength = 0;
  free(statmem);
  statmem = nullptr;
  if (message == nullptr) lum::EndProcess(0);
  // Only the regular file this run opened for writing (also through a link),
  // and only while the name still leads to it.
  if (lum::RemoveFile(newfileid)) printf("File %s deleted.\n", newfilename);
  newfileid = lum::FileIdentity{};
  newfileopened = 0;
  lum::EndProcess(15);
}

void LumFix(int argc, char** argv) {
  lum::CatchInterruptions(OnInterrupt);
  if (!lum::AllocateClimask(argc)) CloseAndExit("Not enough memory");
  if (lum::SearchArg("?", argc, argv) || lum::HasFlag("--help", argc, argv) || lum::HasFlag("-h", argc, argv)) {
    printf("%s\n%s\n", version + 6, help);
    lum::ReleaseFrame();
    lum::EndProcess(0);
  }
  if (lum::HasFlag("--version", argc, argv)) {
    printf("%s\n", version + 6);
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
  if (!lum::IsRegularFile(oldfile)) FailWith("File %s is not a regular file.\n", firstoldname);
  patchfile = fopen(patchfilename, "rb");
  if (patchfile == nullptr) FailWith("Error while opening %s.\n", patchfilename);
  if (!lum::IsRegularFile(patchfile)) FailWith("File %s is not a regular file.\n", patchfilename);

  // Opening the new file truncates it: it must not be one of the inputs.
  if (lum::SameFile(newfilename, oldfile) || lum::SameFile(newfilename, patchfile))
    FailWith("New file %s is the old file or the patch file.\n", newfilename);

  for (uint32_t pass = 1;; pass++) {
    LockPatchFile();
    oldfilelength = MeasureInput(oldfile, oldfilelabel);
    patchfilelength = MeasureInput(patchfile, patchfilename);
    relativstart = 0;

    // Fields beyond the end of a short file read as 0; the stream is left
    // where the total checksum begins.
    lum::PatchHeader header;
    const size_t got = lum::ReadPatchHeader(patchfile, &header);
    ValidateMagic(header, got);
    const bool intact = Checksum(patchfile) == header.checksum;
    const uint32_t entrycount = header.entrycount;
    if (!intact) {
      // The entries in front of an interrupted append are whole: read them,
      // and nothing behind them.
      const int64_t chainend = InterruptedAppendEnd();
      if (chainend < 0) FailWith("Corrupt patchfile %s (CRC error)\n", patchfilename);
      patchfilelength = chainend;
    }
    if (recursive) SizeMarks(entrycount);

    uint32_t oldcrc = Checksum(oldfile);
    uint32_t crcnew = 0;
    uint32_t j = SelectEntry(entrycount, oldcrc, &crcnew);
    if (j == 0) {
      if (pass == 1 || !recursive) CloseAndExit("No matching patches.");
      PrintFinalLine(pass);
      break;
    }
    if (blockmarkbuffer != nullptr) {
      if (blockmarkbuffer[j]) CloseAndExit("\nCircular reference. Patch aborted.");
      blockmarkbuffer[j] = 1;
    }

    if (!quiet) {
      printf("\x1b[K Applying patches");
      if (recursive && pass > 1) printf(" (pass %u)", pass);
      const char* text = FindVersionText(oldfile);
      if (text != nullptr) printf(" to %s", text);
      printf("... ");
      CheckOutput();
    }

    OpenNewFileForWriting();
    if (type < 1 || type > 4) CloseAndExit("Bad patchfile (illegal block type)");
    DecodeBlocks();
    lum::UnlockFile(fileno(patchfile));
    ReopenNewFileForReading();
    if (Checksum(newfile) != crcnew) FailWith(" Patch failed - CRC error in %s\n", newfilename);
    if (!quiet) {
      printf("OK\n");
      CheckOutput();
    }

    if (!recursive) {
      PrintFinalLine(pass);
      break;
    }
    HandOver();
  }

  CheckOutput();
  CopyPermissionBits();
  CloseAndExit(nullptr);
}

}  // namespace lumfix
