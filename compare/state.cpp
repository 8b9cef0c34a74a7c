/*
 * Holds a run's shared ends: the default output, the release of its memory, and the record of its
 * failure. Every failure goes through Fail, which keeps the first one and ignores later ones.
 */
#include "state.h"

#include <cstdarg>
#include <cstdlib>

namespace lumdelta {

lum::Output* StandardOutput() {
  static lum::Output standardoutput{stdout};
  return &standardoutput;
}

Run::~Run() {
  free(oldfilemem);
  free(newfilemem);
  free(patchfilemem);
  ReleaseLists(*this);
  ReleaseSearchIndex(*this);
}

bool Fail(Run& run, const char* message, int status, bool deleteflag) {
  Failure& failure = run.failure;
  if (failure.failed) return false;
  failure.failed = true;
  failure.printed = message != nullptr ? std::string(message) + "\n" : std::string();
  failure.status = status;
  failure.deleteflag = deleteflag;
  return false;
}

bool FailWith(Run& run, int status, bool deleteflag, const char* format, ...) {
  // Tested here as well as in Fail, since the text stored below would otherwise replace the first
  // failure's.
  if (run.failure.failed) return false;
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // The first vsnprintf only measures; the extra byte takes its terminating zero and is popped
  // afterwards.
  std::string text(size_t(n > 0 ? n : 0) + 1, '\0');
  va_start(args, format);
  vsnprintf(&text[0], text.size(), format, args);
  va_end(args);
  text.pop_back();
  Fail(run, nullptr, status, deleteflag);
  run.failure.printed = text;
  return false;
}

bool CheckOutput(Run& run) {
  if (!lum::Flush(*run.output)) return Fail(run, "Error while writing output.", 15, true);
  return true;
}

// Only one digit fits: 3 prints "#3", but 10 would print "#:".
bool InternalError(Run& run, int number) {
  return FailWith(run, 15, true, "\naborted - internal error #%c\n", char('0' + number));
}

}  // namespace lumdelta
