/*
 * Carries a pass's lines and progress figures to the run's output: directly without a printer,
 * otherwise under the printer's lock. There the pass whose order equals `current` writes through,
 * while another's text is appended to its `held` entry. A changed figure goes to the transcript,
 * then the progress function, then a flush.
 */
#include "pass.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "signals.h"
#include "transcript.h"

namespace lumdelta {

// Copies the flag, so release and hold stay paired even if the printer's changes meanwhile.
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
    lum::Write(*pass.out->output, text, length);
    return;
  }
  std::lock_guard<std::mutex> hold(pass.printer->lock);
  if (pass.order == pass.printer->current) {
    // Destroyed before `hold`, so interruptions are held back again before another pass can take
    // the lock.
    const Writing writing(*pass.printer);
    lum::Write(*pass.out->output, text, length);
  } else
    pass.printer->held[size_t(pass.order)].append(text, length);
}

void PassFlush(Pass& pass) {
  if (pass.printer == nullptr) {
    lum::CheckOutput(*pass.out->output, pass.failure);
    return;
  }
  std::lock_guard<std::mutex> hold(pass.printer->lock);
  if (pass.order != pass.printer->current) return;
  const Writing writing(*pass.printer);
  if (!lum::CheckOutput(*pass.out->output, pass.failure)) pass.printer->failed = true;
}

void PassProgress(Pass& pass, int32_t percent) {
  lum::Output& out = *pass.out->output;
  if (out.progress == nullptr) return;
  const lum::Progress progress{lum::Stage::Encoding, pass.number, pass.passes, int(percent)};
  if (pass.printer == nullptr) {
    lum::ReportProgress(out, progress);
    return;
  }
  std::lock_guard<std::mutex> hold(pass.printer->lock);
  lum::ReportProgress(out, progress);
}

void ShowProgress(Pass& pass, int32_t length, int32_t position) {
  // The figure can only change at or beyond `nextshown`.
  if (pass.shown != 200 && position < pass.nextshown) return;
  // Needs a nonzero length. With length 250 at position 0, the estimate below is 2, still 0
  // percent, so the loop moves on to 3, where 300 / 250 gives 1.
  const int32_t percent = int32_t(int64_t(100) * position / length);
  // The least position whose figure is above this one.
  pass.nextshown = (int64_t(percent) + 1) * length / 100;
  while (int64_t(100) * pass.nextshown / length <= percent) pass.nextshown++;
  if (percent == pass.shown) return;
  transcript::Progress(pass, percent);
  PassProgress(pass, percent);
  PassFlush(pass);
  pass.shown = percent;
}

// Length 250 over [0, 10) calls ShowProgress at 0, 3, 5 and 8 only.
void ShowProgressBetween(Pass& pass, int32_t length, int32_t from, int32_t to) {
  // Between the positions where the figure changes, ShowProgress does nothing.
  for (int64_t p = from; p < to; p = std::max<int64_t>(p + 1, pass.nextshown)) ShowProgress(pass, length, int32_t(p));
}

void ResetPass(Pass& pass, int32_t mingain, int32_t minlength) {
  pass.newposition = 0;
  pass.relativebase = 0;
  pass.mingain = mingain;
  pass.minlength = minlength;
  pass.best = MatchInfo{0, 0, 0};
  pass.cache = MatchCache{};
  // Outside 0 to 100, so the first call shows even 0 percent.
  pass.shown = 200;
  pass.nextshown = 0;
  // `cancel` is not cleared: a cancelled pass stays stopped.
  pass.failure = lum::Failure{};
  pass.checkreport.clear();
}

}  // namespace lumdelta
