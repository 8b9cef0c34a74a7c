#include "failure.h"

#include <cerrno>
#include <cstring>

namespace lum {

bool Fail(Failure& failure, const Message& message, const char* name, const char* second) {
  const int error = errno;
  if (failure.failed) return false;
  failure.failed = true;
  failure.status = message.status;
  failure.cause = message.cause;
  failure.error = message.cause == Cause::CannotOpen || message.cause == Cause::InputOutput ? error : 0;
  failure.printed.clear();
  // The names are put in as they are: a file name may hold a '%' of its own.
  const char* names[2] = {name, second};
  int next = 0;
  for (const char* p = message.text; *p != 0; p++) {
    if (p[0] == '%' && p[1] == 's') {
      if (next < 2 && names[next] != nullptr) failure.printed += names[next];
      next++;
      p++;
    } else {
      failure.printed += *p;
    }
  }
  return false;
}

bool CheckOutput(Output& out, Failure& failure) {
  return Flush(out) || Fail(failure, out.cancelled ? Cancelled : OutputFailed);
}

}  // namespace lum
