// One run of lumfix, from its start to its end: the files it has open, their
// names, the values of the current pass that the decoder reads, its output
// and how it failed. Every run has its own record and nothing of a run is
// program-wide, so runs on different files can go on at the same time on
// different threads.
//
// Ownership: the driver (lumfix.h) opens and closes the files and frees the
// marks; the names belong to the caller and must outlive the run.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>

#include "failure.h"
#include "files.h"
#include "format.h"
#include "output.h"

namespace lumfix {

// Largest new file a block stream may produce; tests lower it.
constexpr uint64_t DefaultNewFileLimit = uint64_t(lum::MaxFileLength);

struct Options {
  bool recursive = false;  // RECURSIVE
  bool quiet = false;      // QUIET
  bool noversion = false;  // NOVERSION
};

struct Run {
  Options options;
  lum::Output* out = nullptr;  // the run's standard output

  FILE* oldfile = nullptr;    // current old file: the named one, later the temporary file
  FILE* patchfile = nullptr;  // opened once, read only
  FILE* newfile = nullptr;    // written while decoding, then reopened for reading
  FILE* tmpfile1 = nullptr;   // RECURSIVE: temporary file being filled
  const char* firstoldname = nullptr;
  const char* newfilename = nullptr;
  const char* patchfilename = nullptr;
  const char* oldfilelabel = nullptr;  // old file's name, or "temporary file"
  // The new file this run opened for writing: the only file the cleanup ever
  // removes, and only when it is a regular file. `newfileopened` is set once
  // newfileid holds it, for an interruption handler.
  lum::FileIdentity newfileid{};
  volatile sig_atomic_t newfileopened = 0;
  unsigned char* blockmarkbuffer = nullptr;  // RECURSIVE: one mark per entry applied
  uint32_t blockmarklength = 0;              // bytes of blockmarkbuffer
  bool saidwaiting = false;

  // Values of the current pass that the decoder reads.
  int64_t oldfilelength = 0;
  int64_t patchfilelength = 0;
  uint32_t patchsize = 0;
  uint32_t type = 0;
  uint32_t blocks = 0;
  uint32_t relativstart = 0;
  uint64_t newfilelimit = DefaultNewFileLimit;

  // How the run failed (messages.h): the first failure recorded, printed by
  // the cleanup.
  lum::Failure failure;

  char newfilebuffer[1 << 16];  // the new file's stdio buffer
};

// Records `message` (messages.h) with `name` in its "%s", unless the run has
// failed already. Always false, for `return Fail(run, message::..., name)`.
inline bool Fail(Run& run, const lum::Message& message, const char* name = nullptr) {
  return lum::Fail(run.failure, message, name);
}

}  // namespace lumfix
