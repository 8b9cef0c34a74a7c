// Where a run's standard output goes: a stream, a function, both, or nowhere.
// The programs pass standard output; an embedding caller chooses. A run that
// finds its output can no longer be written (a pipe closed by its reader, a
// function that refuses the text) ends as after a failed write.
//
// One Output belongs to one run; nothing here is shared between runs.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

namespace lum {

// A run's progress as numbers, for a caller that shows its own (lum.h's
// lum_progress and lum_stage, value for value).
enum class Stage : int {
  Reading = 1,    // lumdelta: the files are read, sorted and checked
  Encoding = 2,   // lumdelta: a pass encodes the entry; `percent` of it is done
  Finishing = 3,  // lumdelta: the checksums and the final check of the patch file
  Applying = 4,   // lumfix: a pass rebuilds the new file from an entry
  Verified = 5,   // lumfix: the pass's new file has the entry's checksum
};
struct Progress {
  Stage stage;
  int pass;     // 1 .. passes (lumdelta's AUTO passes; lumfix's RECURSIVE passes)
  int passes;   // 0 where not known ahead (lumfix)
  int percent;  // Encoding: 0 to 100; else -1
};

struct Output {
  FILE* file = nullptr;  // written with stdio, checked at each Flush
  // Gets every piece of text; a nonzero return counts as a failed write.
  int (*write)(void* context, const char* text, size_t length) = nullptr;
  void* context = nullptr;
  bool failed = false;  // the function refused a piece
  // Plain lines for a log or a terminal without cursor control: no cursor
  // movements, no carriage returns, no line that a later one overwrites; the
  // progress figure at most every 10 per cent, each on a line of its own.
  bool plain = false;
  // The caller's function for the numbers of the run's progress (null:
  // none). A nonzero return cancels the run: `cancelled` is set, and the run
  // fails at its next check of the output as an interrupted run does
  // (failure.h's CheckOutput).
  int (*progress)(void* context, const Progress& progress) = nullptr;
  void* progresscontext = nullptr;
  bool cancelled = false;
};

// Tells the caller's progress function, once the run is not cancelled.
void ReportProgress(Output& out, const Progress& progress);

// printf-formatted text of any length: in `small` when it fits (the usual
// case, without an allocation), else in `large`.
struct Formatted {
  char small[512];
  std::string large;
  const char* text = small;
  size_t length = 0;
};
void FormatV(Formatted& out, const char* format, va_list args);

// Prints to the run's output (printf format).
void Print(Output& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Write(Output& out, const void* text, size_t length);

// Writes out what the stream still buffers; false once the output can no
// longer be written. Output that goes nowhere is always written.
bool Flush(Output& out);

// The message of a failure as a caller shows it: what the run printed for the
// failure with the blank lines and spaces around it taken off, cut to fit
// `size` bytes with its terminating 0 (nothing written when size is 0).
void CopyMessage(const char* printed, char* to, size_t size);

}  // namespace lum
