/*
 * Sends a run's text to its stream, its function or both. Print formats straight into the stream
 * when there is no function; otherwise it builds the whole text first and hands it to Write.
 * Refusals and cancellations are only recorded in the Output, and Flush turns them into false.
 */
#include "output.h"

#include <cstdarg>
#include <cstring>
#include <string>

namespace lum {

void Write(Output& out, const void* text, size_t length) {
  if (out.file != nullptr) fwrite(text, 1, length, out.file);
  // After one refusal the function gets no more text, though the stream still does.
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
  Formatted text;
  va_start(args, format);
  FormatV(text, format, args);
  va_end(args);
  Write(out, text.text, text.length);
}

void FormatV(Formatted& out, const char* format, va_list args) {
  va_list again;
  // The first vsnprintf uses up args, so the second pass needs its own copy.
  va_copy(again, args);
  const int n = vsnprintf(out.small, sizeof out.small, format, args);
  out.text = out.small;
  out.length = n > 0 ? size_t(n) : 0;
  // The length leaves out the terminating 0: 511 characters fit in small, 512 do not.
  if (out.length >= sizeof out.small) {
    // File names make a line as long as they are.
    out.large.assign(out.length + 1, '\0');
    vsnprintf(&out.large[0], out.large.size(), format, again);
    out.text = out.large.data();
  }
  va_end(again);
}

bool Flush(Output& out) {
  // ferror also catches a write that failed before this flush.
  if (out.file != nullptr && (fflush(out.file) != 0 || ferror(out.file))) return false;
  return !out.failed && !out.cancelled;
}

void ReportProgress(Output& out, const Progress& progress) {
  if (out.progress != nullptr && !out.cancelled && out.progress(out.progresscontext, progress) != 0)
    out.cancelled = true;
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
