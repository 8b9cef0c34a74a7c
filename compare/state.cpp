#include "state.h"

#include <cstdarg>

namespace lumdelta {

FILE* oldfile;
FILE* newfile;
FILE* patchfile;
unsigned char* oldfilemem;
unsigned char* newfilemem;
unsigned char* patchfilemem;
int32_t oldfilelength;
int32_t newfilelength;
int32_t patchfilelength;
const char* oldfilename;
const char* newfilename;
const char* patchfilename;
int32_t MinBlock1 = 3;
int32_t MinBlock3 = 10;
bool verbosemode;
bool verbosefull;
BlockData BlockDataA;

namespace {
lum::Output standardoutput{stdout};
}  // namespace
lum::Output* output = &standardoutput;

Failure failure;

bool Fail(const char* message, int status, bool deleteflag) {
  if (failure.failed) return false;
  failure.failed = true;
  failure.printed = message != nullptr ? std::string(message) + "\n" : std::string();
  failure.status = status;
  failure.deleteflag = deleteflag;
  return false;
}

bool FailWith(int status, bool deleteflag, const char* format, ...) {
  if (failure.failed) return false;
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(size_t(n > 0 ? n : 0) + 1, '\0');
  va_start(args, format);
  vsnprintf(&text[0], text.size(), format, args);
  va_end(args);
  text.pop_back();
  Fail(nullptr, status, deleteflag);
  failure.printed = text;
  return false;
}

void ResetOutput() { output = &standardoutput; }

bool CheckOutput() {
  if (!lum::Flush(*output)) return Fail("Error while writing output.", 15, true);
  return true;
}

bool InternalError(int number) {
  return FailWith(15, true, "\naborted - internal error #%c\n", char('0' + number));
}

}  // namespace lumdelta
