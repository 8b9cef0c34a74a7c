#include "signals.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace lum {

namespace {

const int interruptions[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<bool> caught{false};

// Changes the calling thread's mask for the interruptions; the mask it had
// goes to `previous` when given.
void SetInterruptionMask(int how, sigset_t* previous = nullptr) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : interruptions) sigaddset(&set, s);
  pthread_sigmask(how, &set, previous);
}

}  // namespace

void CatchInterruptions(void (*handler)(int)) {
  caught = true;
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = handler;
  // One handler at a time: a second signal waits until the first has ended
  // the process.
  sigemptyset(&action.sa_mask);
  for (int s : interruptions) sigaddset(&action.sa_mask, s);
  for (int s : interruptions) {
    struct sigaction previous;
    if (sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
  SetInterruptionMask(SIG_UNBLOCK);
}

bool InterruptionsCaught() { return caught.load(std::memory_order_relaxed); }

void HoldInterruptions() {
  if (InterruptionsCaught()) SetInterruptionMask(SIG_BLOCK);
}

void ReleaseInterruptions() {
  if (InterruptionsCaught()) SetInterruptionMask(SIG_UNBLOCK);
}

void WithInterruptionsHeld(const std::function<void()>& start) {
  sigset_t previous;
  SetInterruptionMask(SIG_BLOCK, &previous);
  start();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void PauseBriefly() {
  const timespec moment{0, 1000000};
  nanosleep(&moment, nullptr);
}

void SafePrint(const char* text) {
  size_t length = 0;
  while (text[length] != 0) length++;
  while (length > 0) {
    const ssize_t n = write(1, text, length);
    if (n <= 0) return;
    text += n;
    length -= size_t(n);
  }
}

}  // namespace lum
