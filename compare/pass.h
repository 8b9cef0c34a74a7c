// An encoding pass's own state: everything that one walk over the new file
// changes, so that several passes can run side by side over the same run
// (state.h), which they only read; `run` leads to it.
//
// The fields keep the names the encoders and finders have always used for
// them: the cursor `newix`, the relative base `relativstart`, the finder's
// result `BestBlock` and the match cache `LastBlock`/`LastBlockix` (match.h),
// and the thresholds `MinBlock1`/`MinBlock3` of this pass.
//
// Output. A pass's standard output (progress figures, verbose lines) goes
// through PassPrint: straight to standard output for a pass that runs alone,
// or to a PassPrinter that keeps the passes' lines in pass order. When
// standard output cannot be written, or the pass meets an internal error or a
// checking build's difference, the pass records its failure and stops; the
// one who runs it ends the run. Nothing here ends the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "lists.h"
#include "match.h"

namespace lumdelta {

// The standard output of passes that run side by side, kept in pass order: the
// pass `current` writes straight through; the lines of later passes wait in
// `held` until every earlier pass is done.
//
// Interruptions (SIGINT, SIGTERM, SIGHUP) are held back in every thread while
// passes run side by side, and let through only by the thread that writes to
// standard output, for as long as it writes (`Writing`). So the handler runs
// in the thread that is writing, even one blocked on a full pipe, and its
// "Interrupted." comes after everything the run printed.
struct PassPrinter {
  std::mutex lock;
  int current = 0;
  std::vector<std::string> held;
  bool failed = false;  // standard output could not be written
  bool steer = false;   // interruptions held back outside `Writing`
};

// Lets interruptions through in the calling thread for its lifetime, when the
// printer steers them (see PassPrinter).
struct Writing {
  explicit Writing(const PassPrinter& printer);
  ~Writing();
  bool steer;
};

// Why a pass stopped before the end of the new file.
enum PassFailure : int {
  PassRunning = 0,
  PassInternalError = 1,  // `failurenumber` holds its number
  PassOutputFailed = 2,   // standard output could not be written
  PassCheckDifference = 3,  // checking build: `failurereport` holds both answers
  PassCancelled = 4,
};

// The quick-mode finder's table of the q-grams in its window (searchblockq.h).
struct QuickWindow {
  int64_t from = -1, to = -1;  // positions whose q-grams are in `bits`
  int32_t q = 0;
  uint64_t bits[64] = {};
};

struct Run;

struct Pass {
  Run* run = nullptr;  // the run this pass encodes for
  int32_t newix = 0;
  int32_t relativstart = 0;
  MatchInfo BestBlock{0, 0, 0};
  MatchInfo LastBlock{0, 0, 0};
  int32_t LastBlockix = -1;
  int32_t MinBlock1 = 3;
  int32_t MinBlock3 = 10;

  int32_t shown = 200;            // progress figure last shown; no figure is 200
  int64_t nextshown = 0;          // least position whose figure differs from `shown`
  PassPrinter* printer = nullptr;  // null: standard output
  int index = 0;                  // this pass's place in the printer's order

  std::atomic<bool> cancel{false};  // asked to stop (another pass ended the run)
  PassFailure failure = PassRunning;
  int failurenumber = 0;
  std::string failurereport;

  ListResume resume;  // the list walks' resume points (lists.h)
  QuickWindow quick;

  // Whether the pass is to stop: it failed or was cancelled.
  bool Stopped() const { return failure != PassRunning || cancel.load(std::memory_order_relaxed); }
  void Fail(PassFailure why, int number = 0) {
    if (failure == PassRunning) {
      failure = why;
      failurenumber = number;
    }
  }
};

// Prints to the pass's standard output (printf format).
void PassPrint(Pass& pass, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Flushes what the pass printed when it goes straight to standard output;
// a failure to write stops the pass (PassOutputFailed).
void PassFlush(Pass& pass);

// A pass's state before its walk: its run, start values, its thresholds.
void ResetPass(Pass& pass, Run& run, int32_t minblock1, int32_t minblock3);

}  // namespace lumdelta
