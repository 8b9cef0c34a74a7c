// The driver's record of one lumfix run, from its start to its end: its
// options, its output, the files it has open and their names, the sizes of
// the current pass, the marks of a RECURSIVE run and how it failed. Every run
// has its own record and nothing of a run is program-wide, so runs on
// different files can go on at the same time on different threads. The
// decoder sees none of it: it gets a DecodeJob (decode.h).
//
// Ownership: the driver (lumfix.h) opens and closes the files and frees the
// marks; the names and the output belong to the caller and must outlive the
// run.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>

#include "failure.h"
#include "files.h"
#include "output.h"

namespace lumfix {

struct Options {
  bool recursive = false;  // RECURSIVE
  bool quiet = false;      // QUIET
  bool noversion = false;  // NOVERSION
};

struct Run {
  Options options;
  lum::Output* output = nullptr;  // where the run prints (the programs: standard output)

  FILE* oldfile = nullptr;       // the current old file: the given one, from pass 2 on the hand-over file
  FILE* patchfile = nullptr;     // opened once, read only
  FILE* newfile = nullptr;       // written while decoding, then reopened for reading to verify it
  FILE* handoverfile = nullptr;  // RECURSIVE: the temporary file a verified new file is copied into,
                                 // to become the old file of the next pass
  const char* firstoldname = nullptr;  // the old file as given; its permission bits go to the new file
  const char* newfilename = nullptr;
  const char* patchfilename = nullptr;
  // What messages call the current old file: firstoldname, from pass 2 on
  // message::HandOverFileName.
  const char* oldfilename = nullptr;
  // The new file this run opened for writing: the only file the cleanup ever
  // removes, and only when it is a regular file. `newfileopened` is set once
  // newfileid holds it, for an interruption handler.
  lum::FileIdentity newfileid{};
  volatile sig_atomic_t newfileopened = 0;
  // RECURSIVE: appliedmarks[k] is set once entry k has been applied; meeting a
  // marked entry again means the chain of entries is circular. One byte per
  // entry number, 0 unused; appliedmarkcount bytes.
  unsigned char* appliedmarks = nullptr;
  uint32_t appliedmarkcount = 0;
  bool saidwaiting = false;  // the waiting line is printed once per run
  bool compactentries = false;  // the current pass's patch file is an "LDX3" file, which may hold compact entries

  // The sizes of the current pass, measured at its start: the old file, and
  // the patch file without the remains of an interrupted append.
  int64_t oldfilelength = 0;
  int64_t patchfilelength = 0;

  // How the run failed (fixmessages.h): the first failure recorded, printed by
  // the cleanup.
  lum::Failure failure;

  // The new file's stdio buffer while it is written: the decoder writes many
  // short blocks, and 64 KB turns them into few write requests.
  char newfilewritebuffer[1 << 16];
};

// Records `message` (fixmessages.h) with `name` in its "%s", unless the run has
// failed already. Always false, for `return Fail(run, message::..., name)`.
inline bool Fail(Run& run, const lum::Message& message, const char* name = nullptr) {
  return lum::Fail(run.failure, message, name);
}

}  // namespace lumfix
