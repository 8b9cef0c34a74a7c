#include "runprogram.h"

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
  std::vector<std::string> envstore;
  for (char** e = environ; *e; e++) envstore.push_back(*e);
  for (const auto& e : env) envstore.push_back(e);
  std::vector<char*> argv;
  for (const auto& e : kEmulator) argv.push_back(const_cast<char*>(e.c_str()));
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envstore) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::string olddir(1024, '\0');
  if (getcwd(&olddir[0], olddir.size()) == nullptr) throw std::runtime_error("getcwd");
  if (chdir(dir.c_str()) != 0) throw std::runtime_error("chdir " + dir);
  pid_t pid;
  int rc = kEmulator.empty() ? posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data())
                             : posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  if (chdir(olddir.c_str()) != 0) throw std::runtime_error("chdir back");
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

RunResult RunProgramWithFileLimit(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& dir, unsigned long long limit,
                                  const std::vector<std::string>& env) {
  // The child inherits the limit and the ignored signal; the test process
  // writes nothing while it runs.
  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit lowered = saved;
  lowered.rlim_cur = rlim_t(limit);
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &lowered);
  RunResult r = RunProgram(program, args, dir, env);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  return r;
}

}  // namespace lumtest
