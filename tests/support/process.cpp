/*
 * Starts a program with its standard output on a pipe and lets the test follow it step by step.
 * The constructor spawns the child; the waits then either read into seen_ or only count what is in
 * the pipe, and Finish drains the pipe and collects the status. All reading goes through ReadSome,
 * which drops the test's own filling so that seen_ holds program output alone. pid_ and out_ turn
 * to -1 once reaped or closed, and the other methods rely on that.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace lumtest {

namespace {

double Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Puts `room` as the only free space into the empty pipe behind `fd`: every
// page but the last is filled, and the last up to `room` bytes before its end.
// Short writes of the program then share that last page until one does not
// fit, and that one waits for a free page.
long FillPipe(int fd, long room) {
  const long page = sysconf(_SC_PAGESIZE);
  long capacity = fcntl(fd, F_GETPIPE_SZ);
  if (capacity <= 0) capacity = 16 * page;
  if (room < 0 || room >= page) throw std::runtime_error("room must be less than a page");
  // With pages of 4096, a capacity of 65536 and a room of 100, this is 65436 bytes: 15 full pages
  // and 3996 bytes of the last.
  const std::string filling(size_t(capacity - room), '\0');
  if (write(fd, filling.data(), filling.size()) != ssize_t(filling.size())) throw std::runtime_error("fill pipe");
  return long(filling.size());
}

}  // namespace

Running::Running(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                 const StartOptions& options) {
  int fds[2];
  // Close-on-exec keeps both original ends out of the child, which has only the copy on descriptor
  // 1. If it inherited the read end, closing the test's end would not make its writes fail.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (options.room >= 0) filling_ = FillPipe(fds[1], options.room);

  SpawnVectors v(program, args, options.env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) sigaddset(&defaults, s);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // The limit and the directory are the test process's own for the moment of
  // the start; the program inherits them.
  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  if (options.filelimit != 0) {
    struct rlimit lowered = saved;
    // Only the soft limit is lowered, so the test process may raise it again afterwards.
    lowered.rlim_cur = rlim_t(options.filelimit);
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  std::string olddir(4096, '\0');
  if (getcwd(&olddir[0], olddir.size()) == nullptr || chdir(dir.c_str()) != 0) throw std::runtime_error("chdir");
  const int rc = RunsUnderEmulator() ? posix_spawnp(&pid_, v.argv[0], &actions, &attr, v.argv.data(), v.envp.data())
                                     : posix_spawn(&pid_, v.argv[0], &actions, &attr, v.argv.data(), v.envp.data());
  // Directory and limit are put back before rc is looked at, so a failed start leaves the test
  // process as it was.
  const bool back = chdir(olddir.c_str()) == 0;
  if (options.filelimit != 0) setrlimit(RLIMIT_FSIZE, &saved);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The test must give up its write end, or reading would never see the end of the output.
  close(fds[1]);
  out_ = fds[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("spawn " + program + ": " + strerror(rc));
  }
  if (!back) throw std::runtime_error("chdir back");
}

Running::~Running() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

bool Running::ReadSome(double seconds) {
  if (out_ < 0) return false;
  struct pollfd p = {out_, POLLIN, 0};
  // Rounded up by a millisecond, so that a remainder of 0.4 ms waits 1 ms instead of spinning at
  // 0. With no time left it still polls once.
  const int ready = poll(&p, 1, seconds <= 0 ? 0 : int(seconds * 1000) + 1);
  if (ready <= 0) return false;
  char chunk[65536];
  const ssize_t n = read(out_, chunk, sizeof chunk);
  if (n <= 0) return false;
  size_t skip = 0;
  if (filled_ < size_t(filling_)) {
    // The filling comes out of the pipe first. With 65436 bytes of it and 65536 read at once, the
    // last 100 go to seen_. A read of filling alone adds nothing but still counts as progress.
    skip = std::min(size_t(n), size_t(filling_) - filled_);
    filled_ += skip;
  }
  seen_.append(chunk + skip, size_t(n) - skip);
  return true;
}

bool Running::WaitFor(const std::string& text, double seconds) {
  const double end = Now() + seconds;
  for (;;) {
    // Searches all text since the last match, so text read earlier or split between two reads is
    // found.
    const size_t at = seen_.find(text, matched_);
    if (at != std::string::npos) {
      matched_ = at + text.size();
      return true;
    }
    if (!ReadSome(end - Now())) return false;
  }
}

bool Running::WaitForWritten(long bytes, double seconds) {
  const double end = Now() + seconds;
  for (;;) {
    int waiting = 0;
    if (out_ < 0 || ioctl(out_, FIONREAD, &waiting) != 0) return false;
    // FIONREAD counts the filling too. With 65436 bytes of it unread and 65486 waiting, the
    // program has written 50.
    const long unreadfilling = filling_ - long(filled_);
    if (long(seen_.size()) + waiting - unreadfilling >= bytes) return true;
    siginfo_t info;
    info.si_pid = 0;
    // WNOWAIT leaves an ended child unreaped, so that Finish can still collect its status.
    if (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) return false;
    if (Now() > end) return false;
    usleep(1000);
  }
}

void Running::Signal(int signal) const { kill(pid_, signal); }

void Running::CloseOutput() {
  if (out_ >= 0) close(out_);
  out_ = -1;
}

RunResult Running::Finish() {
  // Drained before waiting, since a program blocked on a full pipe would never end.
  while (out_ >= 0 && ReadSome(3600)) {
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  // Keeps the destructor from killing a process that has since been given the same id.
  pid_ = -1;
  return RunResult{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), seen_};
}

}  // namespace lumtest
