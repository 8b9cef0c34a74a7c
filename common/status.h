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

}  // namespace lum
