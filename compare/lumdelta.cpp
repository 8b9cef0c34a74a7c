// The compare driver: options, files, the patch file's states from "as found"
// to "valid with one more entry", and the cleanup.
#include "lumdelta.h"

#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <climits>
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

const char version[] = "$VER: lumdelta 2.5 (25.02.98)";
const char help[] =
    "Usage:\nlumdelta <oldfile> <newfile> <patchfile> [MODE <n> [VARY <n>] | AUTO [DEEP]]\n\x1b[41C[VERBOSE]";
const char help2[] =
    "lumdelta compares oldfile and newfile and stores the changes in the patchfile.\n"
    "Later lumfix can build the new file using this patchfile.\n"
    "Without option you will get a large patchfile (quick mode).\n"
    "MODE <n> (n=1...4) selects one of the different coding algorithms,\n"
    "VARY changes the minimal block size (default is 0),\n"
    "AUTO starts the optimizer and additional\n"
    "DEEP checks different minimum block sizes.\n"
    "(AUTO DEEP produces the shortest possible patchfile.)\n"
    "VERBOSE tells you additional informations about the patchfile.\n"
    "The patchfile can contain patches for any number of files.";

// Mode numbers: 1 to 4 a fixed block type, 0 AUTO, 5 quick mode.
constexpr long QuickMode = 5;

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

// Larger VARY values only mean that no match is ever long enough; the bound
// keeps MinBlock1 and MinBlock3 inside 32 bits.
constexpr long MaxVary = INT32_MAX - 10;

// A decimal number as the command line gives it: optional blanks, sign and
// digits; text without digits reads as 0. Saturates instead of overflowing.
long ParseDecimal(const char* text) {
  while (isspace(static_cast<unsigned char>(*text))) text++;
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') text++;
  long value = 0;
  for (; *text >= '0' && *text <= '9'; text++) {
    const int digit = *text - '0';
    if (value > (LONG_MAX - digit) / 10) return negative ? LONG_MIN : LONG_MAX;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

using lum::CloseFile;

void FreeImage(unsigned char*& image) {
  free(image);
  image = nullptr;
}

void ParseOptions(int argc, char** argv, int* oldarg, int* newarg, int* patcharg) {
  if (!lum::AllocateClimask(argc)) CloseAndExit("Not enough memory", 15, false);
  if (lum::SearchArg("?", argc, argv) || lum::HasFlag("--help", argc, argv) || lum::HasFlag("-h", argc, argv)) {
    printf("%s\n%s\n%s\n", version + 6, help, help2);
    lum::ReleaseFrame();
    lum::EndProcess(0);
  }
  if (lum::HasFlag("--version", argc, argv)) {
    printf("%s\n", version + 6);
    lum::ReleaseFrame();
    lum::EndProcess(0);
  }
  MinBlock1 = 3;
  MinBlock3 = 10;
  modenumber = QuickMode;
  bool missingvalue = false;

  // A keyword that takes a value consumes the argument behind it, whatever it says.
  int i = lum::SearchArg("vary", argc, argv);
  if (i != 0) {
    if (i + 1 < argc) {
      lum::climask[i + 1] = 1;
      long vary = ParseDecimal(argv[i + 1]);
      if (vary < -3) vary = -3;
      if (vary > MaxVary) vary = MaxVary;
      MinBlock1 += int32_t(vary);
      MinBlock3 += int32_t(vary);
    } else {
      missingvalue = true;
    }
  }
  i = lum::SearchArg("mode", argc, argv);
  if (i != 0) {
    if (i + 1 < argc) {
      lum::climask[i + 1] = 1;
      modenumber = ParseDecimal(argv[i + 1]);
    }
    if (modenumber < 1 || modenumber > 4) {
      printf("Mode %ld not available: use 1 to %ld.\n", modenumber, 4L);
      CloseAndExit(help, 5, false);
    }
  }
  if (lum::SearchArg("auto", argc, argv)) modenumber = 0;
  deep = lum::SearchArg("deep", argc, argv) != 0;
  if (lum::SearchArg("verbose", argc, argv)) {
    verbosemode = true;
    if (modenumber != 0) verbosefull = true;
  }
  *oldarg = lum::SearchArg(nullptr, argc, argv);
  *newarg = lum::SearchArg(nullptr, argc, argv);
  *patcharg = lum::SearchArg(nullptr, argc, argv);
  if (*oldarg == 0 || *newarg == 0 || *patcharg == 0 || missingvalue) {
    printf("Required arguments missing.\nType lumdelta ? for help.\n");
    CloseAndExit(help, 5, false);
  }
}

FILE* OpenInput(const char* name) {
  FILE* file = fopen(name, "rb");
  if (file == nullptr) {
    printf("\nError while opening %s.\n\n", name);
    CloseAndExit(nullptr, 10, false);
  }
  // A directory or a device has no size to measure and no bytes to compare.
  if (!lum::IsRegularFile(file)) {
    fclose(file);
    printf("File %s is not a regular file.\n", name);
    CloseAndExit(nullptr, 10, false);
  }
  return file;
}

// Sizes are signed 32-bit in the format; a larger file is refused, never wrapped.
int32_t MeasureInput(FILE* file, const char* name, bool* helddata = nullptr) {
  const int64_t size = lum::MeasureFile(file);
  if (size < 0) {
    printf(" Error while reading %s\n", name);
    CloseAndExit(nullptr, 15, false);
  }
  if (helddata != nullptr) *helddata = size > 0;
  if (size > lum::MaxFileLength) {
    printf("File %s is too large (2147483648 bytes or more).\n", name);
    CloseAndExit(nullptr, 15, false);
  }
  return int32_t(size);
}

// The patch file is appended to, and on failure cut back or removed: it must be
// a regular file and neither of the inputs. Nothing has been written when this
// refuses. `st` is the patch file's status, by name before it is opened and by
// handle afterwards.
void RefuseUnfitPatchFile(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) {
    printf("File %s is not a regular file.\n", patchfilename);
    CloseAndExit(nullptr, 10, false);
  }
  for (FILE* input : {oldfile, newfile}) {
    struct stat in;
    if (fstat(fileno(input), &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino) {
      printf("Patchfile %s is the old file or the new file.\n", patchfilename);
      CloseAndExit(nullptr, 5, false);
    }
  }
}

// Runs on one patch file exclude each other from here to the end: a second
// run waits, so it never appends to a file that another run is appending to,
// nor cuts back another run's entry when it fails.
void LockPatchFile() {
  lum::LockResult lock = lum::LockFile(patchfd, true, false);
  if (lock == lum::LockBusy) {
    if (!saidwaiting) printf("Waiting for another run to finish with %s.\n", patchfilename);
    saidwaiting = true;
    CheckOutput();
    lock = lum::LockFile(patchfd, true, true);
  }
  if (lock == lum::LockBusy || lock == lum::LockFailed) {
    printf("Error while locking %s.\n", patchfilename);
    CloseAndExit(nullptr, 15, false);
  }
}

void OpenPatchFile() {
  struct stat st;
  if (stat(patchfilename, &st) == 0) RefuseUnfitPatchFile(st);
  for (int attempt = 1;; attempt++) {
    patchfile = fopen(patchfilename, "a+b");
    if (patchfile == nullptr) {
      printf("\nError while opening %s.\n\n", patchfilename);
      CloseAndExit(nullptr, 10, false);
    }
    static char patchbuffer[1 << 16];
    setvbuf(patchfile, patchbuffer, _IOFBF, sizeof patchbuffer);
    patchfd = dup(fileno(patchfile));
    if (patchfd < 0 || fstat(patchfd, &st) != 0) {
      printf("\nError while opening %s.\n\n", patchfilename);
      CloseAndExit(nullptr, 10, false);
    }
    RefuseUnfitPatchFile(st);
    LockPatchFile();
    // Interruptions wait until the handler knows whether the file is this
    // run's to remove (LumDelta releases them).
    lum::HoldInterruptions();
    // The run that held the lock may have removed the file (it had created it
    // and failed): then the name leads to another file, or none, by now.
    if (lum::SameFile(patchfilename, patchfile)) break;
    lum::ReleaseInterruptions();
    if (attempt == 100) {
      printf("Error while locking %s.\n", patchfilename);
      CloseAndExit(nullptr, 15, false);
    }
    CloseFile(patchfile);
    close(patchfd);
    patchfd = -1;
  }
  patchid = lum::IdentifyOpenFile(patchfd, patchfilename);
}

// One byte longer than the file; ReadImage sets that byte to 0.
unsigned char* AllocateImage(int32_t length) {
  unsigned char* image = static_cast<unsigned char*>(lum::lumalloc(size_t(length) + 1));
  if (image == nullptr) CloseAndExit("Not enough memory", 15, false);
  return image;
}

void ReadImage(FILE* file, unsigned char* image, int32_t length, const char* name) {
  if (fread(image, 1, size_t(length), file) != size_t(length)) {
    printf(" Error while reading %s\n", name);
    CloseAndExit(nullptr, 15, false);
  }
  image[length] = 0;
}

void PrintVersion(const char* label, const unsigned char* image, int32_t length) {
  const unsigned char* text = lum::FindVersion(image, length);
  if (text == nullptr) return;
  const unsigned char* end = text;
  while (end < image + length && !lum::IsVersionEnd(*end)) end++;
  printf("%s", label);
  fwrite(text, 1, size_t(end - text), stdout);
  printf("\n");
}

// SIGINT, SIGTERM, SIGHUP: the patch file goes back to what it was, or a
// patch file this run created goes. Async-signal-safe calls only.
void OnInterrupt(int) {
  lum::SafePrint("\nInterrupted.\n");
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
  _exit(15);
}

}  // namespace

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
}

void EndOnPassFailure(const Pass& pass) {
  switch (pass.failure) {
    case PassRunning:
    case PassCancelled: return;
    case PassOutputFailed: CloseAndExit("Error while writing output.", 15, true);
    case PassCheckDifference:
      fputs(pass.failurereport.c_str(), stderr);
      CloseAndExit(nullptr, 15, true);
    case PassInternalError: InternalError(pass.failurenumber);
  }
}

void CheckOutput() {
  if (!lum::FlushOutput()) CloseAndExit("Error while writing output.", 15, true);
}

void CloseAndExit(const char* message, int status, bool deleteflag) {
  lum::HoldInterruptions();
  FreeImage(oldfilemem);
  FreeImage(newfilemem);
  FreeImage(patchfilemem);
  lum::ReleaseFrame();
  ReleaseLists();
  ReleaseSearchIndex();
  if (message != nullptr) printf("%s\n", message);
  CloseFile(oldfile);
  CloseFile(newfile);
  CloseFile(BlockDataA.file);

  // A patch file that held entries is never removed, and never left with a
  // partial entry: it goes back to the bytes it had. Bytes of the failed run
  // still in a stream's buffer are dropped first, so that none lands behind
  // the restored file, and every descriptor stays open (and the lock held)
  // until the file is right.
  const bool removing = deleteflag && removable;
  if (status != 0 && (appending || removing)) {
    for (FILE* stream : {patchfile, appendstream})
      if (stream != nullptr) __fpurge(stream);
  }
  if (status != 0 && appending && !RestorePatchFile(patchfd, patchfilelength, originalheader))
    printf("\nError while restoring %s.\n\n", patchfilename);
  if (removing && lum::RemoveFile(patchid)) printf("File %s deleted.\n", patchfilename);
  CloseFile(patchfile);
  CloseFile(appendstream);
  if (patchfd >= 0) close(patchfd);
  patchfd = -1;
  removable = appending = 0;
  lum::EndProcess(status);
}

void InternalError(int number) {
  lum::PrintInternalError();
  const char digit[2] = {char('0' + number), 0};
  CloseAndExit(digit, 15, true);
}

void LumDelta(int argc, char** argv) {
  lum::CatchInterruptions(OnInterrupt);
  int oldarg, newarg, patcharg;
  ParseOptions(argc, argv, &oldarg, &newarg, &patcharg);

  oldfilename = argv[oldarg];
  newfilename = argv[newarg];
  patchfilename = argv[patcharg];
  oldfile = OpenInput(oldfilename);
  newfile = OpenInput(newfilename);
  oldfilelength = MeasureInput(oldfile, oldfilename);
  newfilelength = MeasureInput(newfile, newfilename);
  OpenPatchFile();
  patchfilelength = MeasureInput(patchfile, patchfilename, &patchheldata);
  std::atomic_signal_fence(std::memory_order_seq_cst);  // patchid before the flag
  removable = !patchheldata;
  lum::ReleaseInterruptions();

  oldfilemem = AllocateImage(oldfilelength);
  newfilemem = AllocateImage(newfilelength);
  if (patchfilelength > 0) {
    patchfilemem = AllocateImage(patchfilelength);
    ReadImage(patchfile, patchfilemem, patchfilelength, patchfilename);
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
  ReadImage(oldfile, oldfilemem, oldfilelength, oldfilename);
  ReadImage(newfile, newfilemem, newfilelength, newfilename);

  if (modenumber != QuickMode) BuildSearch(modenumber);

  if (!lum::AllocateBuffer()) CloseAndExit("Not enough memory", 15, false);
  printf("Working on %s\n", oldfilename);
  PrintVersion(" Version info old: ", oldfilemem, oldfilelength);
  PrintVersion(" Version info new: ", newfilemem, newfilelength);

  uint32_t entrycount = 1;
  uint32_t oldcrc = 0;
  int64_t entrystart = lum::PatchHeaderSize;
  if (patchfilelength == 0) {
    CreatePatchHeader();
  } else {
    entrycount = ValidatePatchFile(&oldcrc) + 1;
    entrystart = patchfilelength;
    if (interruptedtail > 0) CutInterruptedTail(patchfd, interruptedtail);
  }

  if (lum::MeasureFile(newfile) < 0 || lum::MeasureFile(oldfile) < 0) CloseAndExit("Error while reading.", 15, true);
  std::atomic_signal_fence(std::memory_order_seq_cst);  // what a restore needs before the flag
  appending = patchheldata;
  WritePlaceholder();
  if (modenumber == 0) printf("\n");

  BlockDataA.size = lum::EntryFieldsAfterSize;
  BlockDataA.blocks = 0;
  uint32_t type = 3;
  if (modenumber == 0) {
    type = Optimise(deep, verbosemode, patchfile);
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
    EndOnPassFailure(pass);
  }
  if (!verbosefull) printf(verbosemode ? "\x1b[1A\r\x1b[K" : "\r\x1b[K 100%%\n");
  CheckOutput();
  if (entrystart + 4 + BlockDataA.size > lum::MaxFileLength) {
    printf("File %s is too large (2147483648 bytes or more).\n", patchfilename);
    CloseAndExit(nullptr, 15, true);
  }

  // The append stream stays open, unused, until the end: closing one of the
  // patch file's descriptors could let its lock go on some file systems.
  FILE* update = ReopenPatchFile(patchfd);
  appendstream = patchfile;
  patchfile = update;
  CompleteHeaders(entrystart, oldcrc, type);
  ListEntries(FinalCheck(patchfd, entrycount));
  CheckOutput();
  CloseAndExit("Finished.", 0, false);
}

}  // namespace lumdelta
