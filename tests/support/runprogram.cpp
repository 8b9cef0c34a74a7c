#include "runprogram.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace lumtest {

namespace {

// In a cross build the programs under test are target binaries that the host
// cannot start by itself; they run under the emulator that runs the tests.
#ifdef LUM_TEST_EMULATOR
const std::vector<std::string> kEmulator{LUM_TEST_EMULATOR};
#else
const std::vector<std::string> kEmulator;
#endif

}  // namespace

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                     const std::vector<std::string>& env) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  SpawnVectors v(program, args, env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  // The way back by descriptor: the test's directory may be too deep for a path.
  const int olddir = dir.empty() ? -1 : open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!dir.empty() && (olddir < 0 || chdir(dir.c_str()) != 0)) throw std::runtime_error("chdir " + dir);
  pid_t pid;
  int rc = kEmulator.empty() ? posix_spawn(&pid, program.c_str(), &actions, nullptr, v.argv.data(), v.envp.data())
                             : posix_spawnp(&pid, v.argv[0], &actions, nullptr, v.argv.data(), v.envp.data());
  if (olddir >= 0 && (fchdir(olddir) != 0 || close(olddir) != 0)) throw std::runtime_error("chdir back");
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("spawn " + program + ": " + strerror(rc));
  }
  RunResult result{0, {}};
  char chunk[65536];
  ssize_t n;
  while ((n = read(fds[0], chunk, sizeof chunk)) > 0) result.out.append(chunk, size_t(n));
  close(fds[0]);
  int status;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

RunResult RunProgramToFiles(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                            const std::string& outfile, const std::string& errfile) {
  SpawnVectors v(program, args, {});
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (errfile == outfile)
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  int rc = kEmulator.empty() ? posix_spawn(&pid, program.c_str(), &actions, nullptr, v.argv.data(), v.envp.data())
                             : posix_spawnp(&pid, v.argv[0], &actions, nullptr, v.argv.data(), v.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("spawn " + program + ": " + strerror(rc));
  int status;
  waitpid(pid, &status, 0);
  return RunResult{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), {}};
}

namespace {

// Runs the program with one resource limit lowered; the child inherits it, and
// the test process does nothing that the limit could hurt while it runs.
RunResult RunWithLimit(int resource, unsigned long long limit, const std::string& program,
                       const std::vector<std::string>& args, const std::string& dir,
                       const std::vector<std::string>& env) {
  struct rlimit saved;
  getrlimit(resource, &saved);
  struct rlimit lowered = saved;
  lowered.rlim_cur = rlim_t(limit);
  setrlimit(resource, &lowered);
  RunResult r = RunProgram(program, args, dir, env);
  setrlimit(resource, &saved);
  return r;
}

}  // namespace

RunResult RunProgramWithFileLimit(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& dir, unsigned long long limit,
                                  const std::vector<std::string>& env) {
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  RunResult r = RunWithLimit(RLIMIT_FSIZE, limit, program, args, dir, env);
  signal(SIGXFSZ, previous);
  return r;
}

RunResult RunProgramWithAddressLimit(const std::string& program, const std::vector<std::string>& args,
                                     const std::string& dir, unsigned long long limit) {
  // Through prlimit, so that only the child's address space is limited: the
  // test process may already use more than the limit.
  std::vector<std::string> wrapped{"--as=" + std::to_string(limit), "--", program};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  return RunProgram("/usr/bin/prlimit", wrapped, dir, {});
}

SpawnVectors::SpawnVectors(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env)
    : argstore(kEmulator) {
  argstore.push_back(program);
  argstore.insert(argstore.end(), args.begin(), args.end());
  // A variable given in `env` replaces the test's own of the same name.
  const auto given = [&env](const std::string& variable) {
    const std::string name = variable.substr(0, variable.find('=') + 1);
    for (const std::string& e : env)
      if (e.compare(0, name.size(), name) == 0) return true;
    return false;
  };
  // TERM goes unless a test gives it: a CI machine's TERM=dumb would ask the
  // programs for plain lines, and the tests expect the usual ones.
  for (char** e = environ; *e; e++)
    if (!given(*e) && strncmp(*e, "TERM=", 5) != 0) envstore.push_back(*e);
  envstore.insert(envstore.end(), env.begin(), env.end());
  for (auto& a : argstore) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  for (auto& e : envstore) envp.push_back(&e[0]);
  envp.push_back(nullptr);
}

bool RunsUnderEmulator() {
#ifdef LUM_TEST_EMULATOR
  return true;
#else
  return false;
#endif
}

}  // namespace lumtest
