// A lumdelta run's state (Run): what the driver sets up before any encoding
// and what stays unchanged while encoders run, possibly several side by side.
// What an encoding pass changes lives in its own record (pass.h).
//
// Every file image is one byte longer than its file and that byte is 0, so a
// two-byte key taken at the last position of an image reads no byte outside
// the allocation.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>

#include "files.h"
#include "index.h"
#include "lists.h"
#include "output.h"

namespace lumdelta {

// An encoder's result. `size` counts the bytes of the entry behind its
// patchsize field: 20 for the rest of the entry header, plus the block stream.
// It is 64-bit so that a stream that would push the patch file past the
// format's limit is detected instead of wrapping.
struct BlockData {
  int64_t size;
  int32_t blocks;
  uint32_t mode;       // block type of an optimiser pass
  FILE* file;          // an optimiser pass's temporary file
  int32_t vary;        // an optimiser pass's VARY value
  uint32_t identical;  // 1 when the type-1 encoder wrote no data block
};

// Mode numbers: 1 to 4 a fixed block type, 0 AUTO, 5 quick mode.
constexpr long QuickMode = 5;

// The lumdelta run's standard output when no caller chose one.
lum::Output* StandardOutput();

// How the run failed, for the driver's cleanup: what it prints (line ends
// included), its exit status, and whether a patch file the run created is to
// be removed. A part that meets a failure records it and returns false; the
// first failure recorded is the one reported.
struct Failure {
  bool failed = false;
  std::string printed;
  int status = 0;
  bool deleteflag = false;
};

// One run of lumdelta: what the driver sets up before any encoding and what
// stays unchanged while encoders run, possibly several side by side (file
// images and sizes, names, the options, the lists or the index), the kept
// result, the run's output and failure, and what the driver's cleanup and an
// interruption handler must know about the patch file. Every run has its own
// record, so runs on different files can go on at the same time on different
// threads; a pass reaches its run through `Pass::run`.
//
// Ownership: the driver opens and closes the files; the images, lists and
// index are released by the driver's cleanup, or at the latest when the
// record goes. The names belong to the caller and must outlive the run.
struct Run {
  Run() = default;
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run();

  FILE* oldfile = nullptr;
  FILE* newfile = nullptr;
  FILE* patchfile = nullptr;

  unsigned char* oldfilemem = nullptr;
  unsigned char* newfilemem = nullptr;
  unsigned char* patchfilemem = nullptr;  // null when the patch file is new
  int32_t oldfilelength = 0;
  int32_t newfilelength = 0;
  int32_t patchfilelength = 0;  // as the run found it; 0 for a new patch file

  const char* oldfilename = nullptr;
  const char* newfilename = nullptr;
  const char* patchfilename = nullptr;

  // The thresholds the command line asks for (3 + VARY and 10 + VARY); each
  // pass starts from them or from the optimiser's own.
  int32_t MinBlock1 = 3;
  int32_t MinBlock3 = 10;
  bool verbosemode = false;  // VERBOSE
  bool verbosefull = false;  // VERBOSE with a fixed coding: one line per block

  BlockData BlockDataA{};  // the result written into the entry

  // The run's standard output: the caller's choice, set by the driver;
  // standard output for parts that tests call directly.
  lum::Output* output = StandardOutput();
  Failure failure;

  // What the finders search: the position lists (lists.h) or the index
  // (index.h).
  ListNode* oldfilenodemem = nullptr;
  ListNode* patchfilenodemem = nullptr;
  ListHead* oldfileixmem = nullptr;     // 256 first-byte heads
  ListHead* oldfileix2mem = nullptr;    // 65536 second-level heads
  ListHead* patchfileixmem = nullptr;   // 256 first-byte heads
  ListHead* patchfileix2mem = nullptr;  // 65536 second-level heads
  SearchIndex searchindex;

  // The driver's: the coding asked for, and what the cleanup and the
  // interruption handler must know about the patch file. The handler reads
  // the two flags, and what they guard is set before them.
  long modenumber = QuickMode;
  bool deep = false;
  bool patchheldata = false;             // it held data when the run began
  volatile sig_atomic_t removable = 0;   // it held none: a failed run removes it
  volatile sig_atomic_t appending = 0;   // the run began to append to a patch file that held data
  int patchfd = -1;                      // a second descriptor, kept until the end: the lock, restoring
  lum::FileIdentity patchid{};           // the file the name led to, for removing it
  unsigned char originalheader[8] = {};  // its total checksum and entry count as found
  int32_t interruptedtail = 0;           // bytes behind the entry chain left by an interrupted run
  FILE* appendstream = nullptr;          // the stream the block stream was appended through
  bool saidwaiting = false;
  char patchbuffer[1 << 16];  // the patch file's stdio buffer
};

// Records `message` and a line end (nullptr: nothing printed). Always false,
// for `return Fail(...)`.
bool Fail(Run& run, const char* message, int status, bool deleteflag);
// Records a printf-formatted text as it stands, without a line end added.
bool FailWith(Run& run, int status, bool deleteflag, const char* format, ...) __attribute__((format(printf, 4, 5)));

// Flushes the run's output; when it can no longer be written (a pipe closed
// by its reader) records the failure of a failed write ("Error while writing
// output.", status 15, the patch file put back or removed) and returns false.
bool CheckOutput(Run& run);

// Internal consistency failure `number` (1..9): records the report, status
// 15, delete flag. Always false.
bool InternalError(Run& run, int number);

}  // namespace lumdelta
