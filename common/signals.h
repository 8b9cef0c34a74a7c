// Interruptions, the same in both programs.
//
// SIGPIPE and SIGXFSZ are ignored: a pipe closed by its reader or a file-size
// limit then makes the write fail (EPIPE, EFBIG) instead of ending the process,
// and the run leaves through its usual failure path, which puts its files
// right. SIGINT, SIGTERM and SIGHUP run the program's handler, which undoes
// what the run did to its files and ends the process with _exit; it may use
// async-signal-safe calls only (write, unlink, ftruncate, pwrite, lstat ...),
// because it may break into any statement. A signal that was ignored when the
// program started (nohup, a background job) stays ignored.
//
// Only a program installs the handlers; a library call leaves the signals
// and the signal mask of its caller alone.
#pragma once

#include <atomic>
#include <functional>
#include <new>

namespace lum {

void CatchInterruptions(void (*handler)(int));

// True once CatchInterruptions has run in this process.
bool InterruptionsCaught();

// Holds SIGINT, SIGTERM and SIGHUP back in the calling thread while the
// cleanup runs, so that the handler never works on files the cleanup is
// putting right; released again where the run goes on. Both do nothing
// unless the handlers are installed.
void HoldInterruptions();
void ReleaseInterruptions();

// Runs `start` with SIGINT, SIGTERM and SIGHUP held back in the calling
// thread, then gives the thread its mask back: a thread that `start` creates
// holds them from its first instruction on, so the handler never runs on it
// (not even while the thread that made it holds them for a cleanup).
void WithInterruptionsHeld(const std::function<void()>& start);

// Writes `text` to standard output with write(2): async-signal-safe.
void SafePrint(const char* text);

// Waits a moment (for a handler that is at work in another thread).
void PauseBriefly();

// The runs of one program that an interruption handler must put right:
// registered while they run, and only when the process has installed the
// handlers. However many run at once, each has a slot: the slots come in
// chunks of 64, and a chunk is appended (compare-and-swap on the last one's
// `next`) when all are taken. Chunks are never freed, and the table has no
// destructor, so that everything the handler reads stays valid whenever it
// runs; a table lives as long as the process (at namespace scope). The
// handler reads only lock-free atomics, so its walk is async-signal-safe.
template <typename Run>
class RunTable {
 public:
  void Register(Run& run) {
    if (!InterruptionsCaught()) return;
    for (Chunk* chunk = &first_;;) {
      for (auto& slot : chunk->slots) {
        Run* none = nullptr;
        if (slot.compare_exchange_strong(none, &run)) return;
      }
      Chunk* next = chunk->next.load();
      if (next == nullptr) {
        // Without memory for another chunk the run is left to its own cleanup.
        Chunk* grown = new (std::nothrow) Chunk;
        if (grown == nullptr) return;
        if (chunk->next.compare_exchange_strong(next, grown))
          next = grown;
        else
          delete grown;  // another run appended one first: `next` is that one
      }
      chunk = next;
    }
  }

  // Takes the run out of the table. Once this returns, no handler acts on the
  // run any more, so its descriptors may close: a walk that began before the
  // run left may have seen it, and is waited for (the handler ends the
  // process after its walk). Every access is sequentially consistent, so a
  // walk that begins after the wait's check no longer finds the run.
  void Unregister(Run& run) {
    for (Chunk* chunk = &first_; chunk != nullptr; chunk = chunk->next.load())
      for (auto& slot : chunk->slots) {
        Run* mine = &run;
        slot.compare_exchange_strong(mine, nullptr);
      }
    while (walking_.load() > 0) PauseBriefly();
  }

  // The handler's walk: `visit` for every registered run.
  template <typename Visit>
  void ForEach(Visit visit) {
    walking_.fetch_add(1);
    for (Chunk* chunk = &first_; chunk != nullptr; chunk = chunk->next.load())
      for (auto& slot : chunk->slots)
        if (Run* run = slot.load()) visit(*run);
    walking_.fetch_sub(1);
  }

 private:
  struct Chunk {
    std::atomic<Run*> slots[64] = {};
    std::atomic<Chunk*> next{nullptr};
  };
  static_assert(std::atomic<Run*>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
                "the handler reads lock-free atomics only");

  Chunk first_;
  std::atomic<int> walking_{0};  // handler walks in progress
};

}  // namespace lum
