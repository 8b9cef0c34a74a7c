// An encoding pass's own record: everything that one walk over the new file
// changes, so that several passes can run side by side over the same sources
// (sources.h), which they only read. The driver runs one pass for a fixed
// coding; the optimiser runs several, each in a record of its own.
//
// Output. A pass's lines (progress figures, the block listing) go through
// PassPrint: straight to the run's output for a pass that runs alone, or to a
// PassPrinter that keeps the lines of passes side by side in pass order. What
// the lines say is formatted by the transcript (transcript.h).
//
// Failures. When the output cannot be written, or the pass meets an internal
// error or a checking build's difference, the pass records the failure in its
// own `failure` and stops after its current block; whoever runs it takes the
// failure over into the run's. Nothing here ends the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "caches.h"
#include "failure.h"
#include "match.h"
#include "output.h"

namespace lumdelta {

// The lines of passes that run side by side, kept in pass order: the pass
// `current` writes straight through; the lines of later passes wait in `held`
// until every earlier pass is done.
//
// Interruptions (SIGINT, SIGTERM, SIGHUP) are held back in every thread while
// passes run side by side, and let through only by the thread that writes to
// the output, for as long as it writes (`Writing`). So the handler runs in
// the thread that is writing, even one blocked on a full pipe, and its
// "Interrupted." comes after everything the run printed.
struct PassPrinter {
  std::mutex lock;
  int current = 0;
  std::vector<std::string> held;
  bool failed = false;  // the output could not be written
  bool steer = false;   // interruptions held back outside `Writing`
};

// Lets interruptions through in the calling thread for its lifetime, when the
// printer steers them (see PassPrinter).
struct Writing {
  explicit Writing(const PassPrinter& printer);
  ~Writing();
  bool steer;
};

// Where the passes of a run print, and what their lines name: the same for
// every pass of the run.
struct PassOutput {
  lum::Output* output = nullptr;
  const char* oldname = "";    // names in the block listing
  const char* patchname = "";
  bool listblocks = false;     // a line per block instead of the progress figures
};

// How the index or the window's region answered the pass's last question
// (indexsearch.h, regionsearch.h), for tests.
enum class AnswerPath { Rejected, Light, Heavy, EarlyEnd, WindowChains, WindowRuns };

struct Pass {
  // Where the walk stands: the new-file position the finder is asked at, and
  // the relative base (0 at the start, then the source position just behind
  // the last match block's bytes).
  int32_t newposition = 0;
  int32_t relativebase = 0;

  // What a match must be worth to be taken: the full finder's least gain
  // (types 1, 2 and 4) and the type-3 and quick finders' least length. 3 + VARY
  // and 10 + VARY unless the optimiser sets its own.
  int32_t mingain = 3;
  int32_t minlength = 10;

  MatchInfo best{0, 0, 0};  // the finder's answer
  MatchCache cache;

  // The progress figure last shown (200: none yet) and the least position
  // whose figure differs from it.
  int32_t shown = 200;
  int64_t nextshown = 0;

  // What the finders keep between questions (caches.h).
  ListResume resume;
  QuickWindow quick;
  WindowRegion region;
  LongLcps longlcps;
  AnswerPath answerpath = AnswerPath::Rejected;

  const PassOutput* out = nullptr;
  PassPrinter* printer = nullptr;  // null: straight to out->output
  int order = 0;                   // this pass's place in the printer's order
  int number = 1, passes = 1;      // pass `number` of `passes`, for the progress numbers

  std::atomic<bool> cancel{false};  // asked to stop (another pass ended the run)
  lum::Failure failure;
  std::string checkreport;  // checking build: the question and both answers that differ

  // Whether the pass is to stop: it failed or was cancelled.
  bool Stopped() const { return failure.failed || cancel.load(std::memory_order_relaxed); }
};

// Prints to the pass's output (printf format).
void PassPrint(Pass& pass, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Flushes what the pass printed when it goes straight to the run's output; a
// failure to write stops the pass (lum::OutputFailed).
void PassFlush(Pass& pass);

// The pass's progress figure for the caller's progress function
// (lum::ReportProgress); the printer's lock keeps passes side by side from
// calling it at once.
void PassProgress(Pass& pass, int32_t percent);

// The progress figure 100 * position / length, shown (transcript.h) and
// reported when its integer value changes; the position where it next
// changes is kept, so a call costs one comparison until then.
void ShowProgress(Pass& pass, int32_t length, int32_t position);

// ShowProgress at every position of [from, to), in order.
void ShowProgressBetween(Pass& pass, int32_t length, int32_t from, int32_t to);

// Starts a pass's walk: at 0 with an empty cache and no figure shown, with
// the thresholds given; its output, caches and order are left as they are.
void ResetPass(Pass& pass, int32_t mingain, int32_t minlength);

}  // namespace lumdelta
