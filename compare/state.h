// lumdelta's program-wide state: what the driver sets up before any encoding
// and what stays unchanged while encoders run, possibly several side by side
// (file images and sizes, names, the options). What an encoding pass changes
// lives in its own record (pass.h).
//
// Ownership: the driver allocates the file images and opens the files;
// its cleanup releases and closes everything that is set.
//
// Being program-wide, the state serves one run at a time: the library lets
// one lum_make call run at a time (its passes still run side by side). Every file image is
// one byte longer than its file and that byte is 0, so a two-byte key taken at
// the last position of an image reads no byte outside the allocation.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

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

extern FILE* oldfile;
extern FILE* newfile;
extern FILE* patchfile;

extern unsigned char* oldfilemem;
extern unsigned char* newfilemem;
extern unsigned char* patchfilemem;  // null when the patch file is new
extern int32_t oldfilelength;
extern int32_t newfilelength;
extern int32_t patchfilelength;  // as the run found it; 0 for a new patch file

extern const char* oldfilename;
extern const char* newfilename;
extern const char* patchfilename;

// The thresholds the command line asks for (3 + VARY and 10 + VARY); each
// pass starts from them or from the optimiser's own.
extern int32_t MinBlock1;
extern int32_t MinBlock3;
extern bool verbosemode;  // VERBOSE
extern bool verbosefull;  // VERBOSE with a fixed coding: one line per block

extern BlockData BlockDataA;  // the result written into the entry

// The run's standard output: the caller's choice, set by the driver for the
// run; standard output between runs (tests call the parts directly).
extern lum::Output* output;
// Points `output` back at standard output.
void ResetOutput();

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
extern Failure failure;

// Records `message` and a line end (nullptr: nothing printed). Always false,
// for `return Fail(...)`.
bool Fail(const char* message, int status, bool deleteflag);
// Records a printf-formatted text as it stands, without a line end added.
bool FailWith(int status, bool deleteflag, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Flushes the run's output; when it can no longer be written (a pipe closed
// by its reader) records the failure of a failed write ("Error while writing
// output.", status 15, the patch file put back or removed) and returns false.
bool CheckOutput();

// Internal consistency failure `number` (1..9): records the report, status
// 15, delete flag. Always false.
bool InternalError(int number);

}  // namespace lumdelta
