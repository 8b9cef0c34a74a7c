/*
 * Sends a pass's text to standard output or, under a shared printer, into a queue for its index,
 * and gives a pass its start values.
 */
#include "pass.h"

#include <cstdarg>
#include <cstdio>

#include "frame.h"
#include "signals.h"
#include "state.h"

namespace lumdelta {

// Copies the flag, so the destructor undoes exactly what was done here.
Writing::Writing(const PassPrinter& printer) : steer(printer.steer) {
  if (steer) lum::ReleaseInterruptions();
}

Writing::~Writing() {
  if (steer) lum::HoldInterruptions();
}

void PassPrint(Pass& pass, const char* format, ...) {
  lum::Formatted formatted;
  va_list args;
  va_start(args, format);
  lum::FormatV(formatted, format, args);
  va_end(args);
  if (formatted.length == 0) return;
  const char* text = formatted.text;
  const size_t length = formatted.length;
  if (pass.printer == nullptr) {
    lum::Write(*pass.run->output, text, length);
    return;
  }
  std::lock_guard<std::mutex> hold(pass.printer->lock);
  if (pass.index == pass.printer->current) {
    // Declared after the lock, so interruptions are held back again before the lock is released.
    const Writing writing(*pass.printer);
    lum::Write(*pass.run->output, text, length);
  } else
    pass.printer->held[size_t(pass.index)].append(text, length);
}

void PassFlush(Pass& pass) {
  if (pass.printer == nullptr) {
    if (!lum::Flush(*pass.run->output)) pass.Fail(PassOutputFailed);
    return;
  }
  std::lock_guard<std::mutex> hold(pass.printer->lock);
  // A waiting pass's text is still in its queue, so there is nothing to flush.
  if (pass.index != pass.printer->current) return;
  const Writing writing(*pass.printer);
  if (!lum::Flush(*pass.run->output)) {
    pass.printer->failed = true;
    pass.Fail(PassOutputFailed);
  }
}

// Leaves printer, index, cancel, resume and quick untouched.
void ResetPass(Pass& pass, Run& run, int32_t minblock1, int32_t minblock3) {
  pass.run = &run;
  pass.newix = 0;
  pass.relativstart = 0;
  pass.BestBlock = pass.LastBlock = MatchInfo{0, 0, 0};
  pass.LastBlockix = -1;
  pass.MinBlock1 = minblock1;
  pass.MinBlock3 = minblock3;
  pass.shown = 200;
  pass.nextshown = 0;
  pass.failure = PassRunning;
  pass.failurenumber = 0;
  pass.failurereport.clear();
}

}  // namespace lumdelta
