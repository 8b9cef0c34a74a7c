// Test helper: a built program running in the background while the test
// reads its standard output, so that the test can act at a point the program
// has shown (send a signal, start a second program) and collect the outcome.
//
// The program starts with every signal at its default action and none
// blocked; unlike RunProgramWithFileLimit, a file-size limit here comes with
// SIGXFSZ at its default action, so the program must handle it itself.
//
// Holding a program at a chosen point: the programs flush their status lines
// to standard output. Started with `room` set, the program's output pipe is
// filled by the test so that only `room` bytes of output fit; the write of
// the flush that would pass that many bytes waits until the test reads. With
// `room` one less than the end of a status line in the program's transcript,
// the program cannot get past the flush of that line, and once the pipe holds
// everything up to an earlier status line it is somewhere between the two.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "runprogram.h"

namespace lumtest {

struct StartOptions {
  std::vector<std::string> env;      // added to the test's environment
  unsigned long long filelimit = 0;  // RLIMIT_FSIZE in bytes; 0 for none
  long room = -1;                    // bytes of output that fit before the program waits; -1: no limit
};

class Running {
 public:
  Running(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
          const StartOptions& options = {});
  ~Running();  // kills the program if it still runs
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // Reads output until `text` appears after the place where the last wait
  // ended; false when the output ends first or after `seconds`.
  bool WaitFor(const std::string& text, double seconds = 300);

  // Waits until the program has written `bytes` bytes of output (read or
  // still in the pipe), without reading them; false after `seconds` or when
  // the program ended first.
  bool WaitForWritten(long bytes, double seconds = 300);

  void Signal(int signal) const;

  // Closes the test's end of the output pipe: later writes fail with EPIPE.
  void CloseOutput();

  // Reads the rest of the output and waits for the end: the status (128 +
  // signal when killed) and everything written, without the test's filling.
  RunResult Finish();

  pid_t pid() const { return pid_; }
  const std::string& seen() const { return seen_; }

 private:
  bool ReadSome(double seconds);

  pid_t pid_ = -1;
  int out_ = -1;
  long filling_ = 0;    // bytes the test put into the pipe first
  size_t filled_ = 0;   // of those, read back so far
  size_t matched_ = 0;  // where the last WaitFor ended
  std::string seen_;
};

}  // namespace lumtest
