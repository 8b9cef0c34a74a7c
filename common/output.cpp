#include "output.h"

#include <cstdarg>
#include <cstring>
#include <string>

namespace lum {

void Write(Output& out, const void* text, size_t length) {
  if (out.file != nullptr) fwrite(text, 1, length, out.file);
  if (out.write != nullptr && length > 0 && !out.failed)
    out.failed = out.write(out.context, static_cast<const char*>(text), length) != 0;
}

void Print(Output& out, const char* format, ...) {
  if (out.file == nullptr && out.write == nullptr) return;
  va_list args;
  if (out.write == nullptr) {
    va_start(args, format);
    vfprintf(out.file, format, args);
    va_end(args);
    return;
  }
  char text[512];
  va_start(args, format);
  const int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  if (size_t(n) < sizeof text) {
    Write(out, text, size_t(n));
    return;
  }
  // File names make a line as long as they are.
  std::string longer(size_t(n) + 1, '\0');
  va_start(args, format);
  vsnprintf(&longer[0], longer.size(), format, args);
  va_end(args);
  Write(out, longer.data(), size_t(n));
}

bool Flush(Output& out) {
  if (out.file != nullptr && (fflush(out.file) != 0 || ferror(out.file))) return false;
  return !out.failed;
}

void CopyMessage(const char* printed, char* to, size_t size) {
  if (size == 0) return;
  const char* from = printed;
  const char* end = printed + strlen(printed);
  while (from < end && (*from == '\n' || *from == ' ')) from++;
  while (end > from && (end[-1] == '\n' || end[-1] == ' ')) end--;
  size_t n = size_t(end - from);
  if (n >= size) n = size - 1;
  memcpy(to, from, n);
  to[n] = 0;
}

}  // namespace lum
