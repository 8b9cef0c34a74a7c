// Test helper: runs a built program with arguments in a directory (an empty
// name: the test's own working directory, however deep) and captures its
// standard output and exit status. In a cross build the program is started
// through the emulator that the build names (CMAKE_CROSSCOMPILING_EMULATOR).
#pragma once

#include <string>
#include <vector>

namespace lumtest {

struct RunResult {
  int status;  // exit status, or 128 + signal
  std::string out;
};

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                     const std::vector<std::string>& env = {});

// The same with standard output and standard error going to the files
// `outfile` and `errfile` (relative to `dir`; created or emptied first; the
// same name: one file opened once for both). The result's `out` is empty.
RunResult RunProgramToFiles(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                            const std::string& outfile, const std::string& errfile);

// The same with files limited to `limit` bytes: a write past it fails (SIGXFSZ
// is ignored, so it fails instead of killing the process), as on a full disk.
RunResult RunProgramWithFileLimit(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& dir, unsigned long long limit,
                                  const std::vector<std::string>& env = {});

// The same with the address space limited to `limit` bytes, so that large
// allocations fail as on a machine short of memory.
RunResult RunProgramWithAddressLimit(const std::string& program, const std::vector<std::string>& args,
                                     const std::string& dir, unsigned long long limit);

// The vectors posix_spawn takes for `program`: the emulator of a cross build,
// the program and its arguments; the test's environment with `env` added (a
// variable in `env` replaces the test's own; TERM is left out unless `env`
// gives it, so that the programs write their usual lines).
struct SpawnVectors {
  SpawnVectors(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env);
  SpawnVectors(const SpawnVectors&) = delete;  // argv and envp point into the strings
  SpawnVectors& operator=(const SpawnVectors&) = delete;
  std::vector<std::string> argstore, envstore;
  std::vector<char*> argv, envp;  // null-terminated
};

// True when programs run under an emulator (cross builds), where limits apply
// to the emulator rather than to the program.
bool RunsUnderEmulator();

}  // namespace lumtest
