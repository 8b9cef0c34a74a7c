// How a run ends: the exit status of both programs, and the status of each
// call of the library (lum.h's lum_status has the same values, one to one).
#pragma once

namespace lum {

enum class Status : int {
  Ok = 0,
  Usage = 5,       // lumdelta: usage errors, an old file the patch file already holds, a patch file that is an input
  NotOpened = 10,  // lumdelta: a file named on the command line cannot be opened or is not a regular file
  Failed = 15,     // every other failure (lumfix fails only so)
};

// Why a run failed, for a caller that acts on it (lum.h's lum_cause has the
// same values, one to one). Each message of the programs' tables names one.
enum class Cause : int {
  None = 0,
  Usage = 1,              // the call or command line as given cannot be run
  NoMatchingEntry = 2,    // the patch file holds no entry for the old file
  BadPatchFile = 3,       // not a patch file, damaged, cut short, or an entry that does not rebuild its file
  UnsupportedFormat = 4,  // a patch file format this version does not read or write
  CannotOpen = 5,         // a file cannot be opened or is not a regular file
  InputOutput = 6,        // a read, write, seek, lock or close failed (a full disk among them)
  OutOfMemory = 7,
  TooLarge = 8,           // a file of 2 GB or more
  EntryExists = 9,        // the patch file holds an entry for this old file already
  Internal = 10,          // an internal error
  Interrupted = 11,       // the caller cancelled the run
};

}  // namespace lum
