// One run of lumdelta, the driver's record: the options, the files and their
// names, the file images and what is built over them, the kept result, the
// output and the failure, and what the cleanup and an interruption handler
// must know about the patch file. Only the driver (lumdelta.h), the patch
// file code (patchfile.h) and the optimiser (optimiser.h) see it; finders and
// encoders see the sources (sources.h) and their pass (pass.h).
//
// Every run has its own record, so runs on different files can go on at the
// same time on different threads. Ownership: the driver opens and closes the
// files; the images, lists and index are released by its cleanup, or at the
// latest when the record goes. The names belong to the caller and must
// outlive the run.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>

#include "codings.h"
#include "failure.h"
#include "files.h"
#include "format.h"
#include "index.h"
#include "lists.h"
#include "output.h"
#include "pass.h"
#include "sources.h"
#include "tuning.h"

namespace lumdelta {

// What the caller asks for: the options of the command line.
struct Options {
  Coding coding = Coding::Quick;
  long vary = 0;         // quick mode and MODE: below -3 counts as -3
  bool verbose = false;  // VERBOSE
  Tuning tuning;
};

struct Run {
  Run() = default;
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run();

  const char* oldfilename = nullptr;
  const char* newfilename = nullptr;
  const char* patchfilename = nullptr;

  // The coding that runs: the one asked for, or MODE 3 when the old file gets
  // no lists and no index.
  Coding coding = Coding::Quick;
  int32_t mingain = 3;     // 3 + VARY
  int32_t minlength = 10;  // 10 + VARY
  bool verbose = false;
  PassOutput passoutput;   // where passes print; lists blocks with VERBOSE and a one-pass coding

  FILE* oldfile = nullptr;
  FILE* newfile = nullptr;
  FILE* patchfile = nullptr;

  // The files in memory, one byte longer than each file (sources.h); the run
  // owns them. The patch file's image ends where its entry chain ends.
  unsigned char* oldimage = nullptr;
  unsigned char* newimage = nullptr;
  unsigned char* patchimage = nullptr;  // null when the patch file is new
  PositionLists lists;
  SearchIndex index;
  Sources sources;  // what the finders read: the images, the index or the lists

  EncodedStream kept;  // the result written into the entry
  // The patch file's format: "LDX3" when it holds or gets a compact entry,
  // else "LDX2" (format.h). Set when the file is created or validated.
  lum::Format format = lum::Format::LDX2;

  lum::Output* output = nullptr;
  lum::Failure failure;
  std::string checkreport;  // checking build: the difference that ended the run, for standard error

  // What the cleanup and the interruption handler must know about the patch
  // file. The handler reads the two flags, and what they guard is set before
  // them.
  bool patchfilehelddata = false;        // it held data when the run began
  bool beganwriting = false;             // the run has written to it
  bool identicalfiles = false;  // the old and the new file are the same bytes (a warning for the caller)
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

// Records a failure of the run (messages.h). Always false.
inline bool Fail(Run& run, const lum::Message& message, const char* name = nullptr, const char* second = nullptr) {
  return lum::Fail(run.failure, message, name, second);
}

// Flushes the run's output; records lum::OutputFailed when it can no longer
// be written.
inline bool CheckOutput(Run& run) { return lum::CheckOutput(*run.output, run.failure); }

// Takes a pass's failure over as the run's (the first recorded stays), with
// its checking build's report. True when the pass did not fail.
bool AdoptPassFailure(Run& run, const Pass& pass);

}  // namespace lumdelta
