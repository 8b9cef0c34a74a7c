/*
 * Supplies what a program's main and its drivers need around the real work: allocation that can be
 * refused on purpose, matching of command-line words, the per-thread work buffer and small stream
 * helpers. Arguments are handled through one shared mask: AllocateClimask must come first, then
 * each search marks what it takes, and ReportIgnoredArguments describes whatever is still
 * unmarked, so it belongs after the last search. The work buffer belongs to a thread, and
 * BufferScope nests its use.
 */
#include "frame.h"

#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "seams.h"

namespace lum {

unsigned char* climask = nullptr;
thread_local unsigned char* buffer = nullptr;
thread_local uint32_t bufsize = 0;
FaultSeams seams;

namespace {

// Counts every request, including those it refuses. Bit n - 1 of the mask fails request n, so a
// mask of 5 (binary 101) refuses the first and the third; past 64 requests only the size limit
// applies, since a longer shift would be undefined.
bool SeamRefuses(size_t size) {
  const uint64_t n = ++seams.alloccount;
  if (n <= 64 && (seams.failingallocations >> (n - 1)) & 1) return true;
  return size > seams.alloclimit;
}

}  // namespace

void* lumalloc(size_t size) {
  if (SeamRefuses(size)) return nullptr;
  // A request for 0 bytes becomes 1, because malloc(0) may return null and callers read null as
  // failure.
  return malloc(size == 0 ? 1 : size);
}

void* lumcalloc(size_t size) {
  if (SeamRefuses(size)) return nullptr;
  return calloc(size == 0 ? 1 : size, 1);
}

void* lumcalloc(size_t count, size_t size) {
  size_t total;
  const bool wraps = __builtin_mul_overflow(count, size, &total);
  // The seam is asked first, so a wrapped product still counts as a request.
  if (SeamRefuses(wraps ? SIZE_MAX : total) || wraps) return nullptr;
  return calloc(total == 0 ? 1 : total, 1);
}

void* lumalloclarge(size_t size, bool zero) {
  if (SeamRefuses(size)) return nullptr;
  constexpr size_t Large = size_t(2) << 20;
  if (size < Large) return zero ? calloc(size == 0 ? 1 : size, 1) : malloc(size == 0 ? 1 : size);
  void* p = nullptr;
  if (posix_memalign(&p, Large, size) != 0) return nullptr;
#ifdef MADV_HUGEPAGE
  (void)madvise(p, size, MADV_HUGEPAGE);
#endif
  // Clearing comes after madvise, so that the advice is in place when the pages are first touched.
  if (zero) memset(p, 0, size);
  return p;
}

int stricmp(const char* a, const char* b) {
  auto lower = [](unsigned char c) -> int { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; };
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  for (;; x++, y++) {
    int d = lower(*x) - lower(*y);
    // When one string is shorter, its terminator differs from the other's byte and ends the loop;
    // equal strings stop at the shared terminator.
    if (d != 0 || *x == 0) return d;
  }
}

bool AllocateClimask(int argc) {
  climask = static_cast<unsigned char*>(lumcalloc(argc > 0 ? size_t(argc) : 1));
  return climask != nullptr;
}

// The search starts at 1, which leaves 0 free to mean "none". A null keyword takes any unmarked
// argument, so keywords have to be searched before file names.
int SearchArg(const char* keyword, int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (climask[i]) continue;
    if (keyword == nullptr || stricmp(argv[i], keyword) == 0) {
      climask[i] = 1;
      return i;
    }
  }
  return 0;
}

namespace {

// Edits from a to b (insertions, deletions, substitutions, and swaps of two
// neighbouring letters); both are short.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); i++)
    for (size_t j = 1; j <= b.size(); j++) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // A swap costs one edit on top of the prefixes before both letters: "qiuet" against "quiet"
      // gives 1, where substitutions alone would give 2.
      const bool swapped = i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1];
      if (swapped) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

std::string Lowered(const char* text) {
  std::string out(text);
  for (char& c : out) c = char(tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether `argument` looks like a try at `keyword` (both lower case; leading
// dashes taken off the argument).
bool Resembles(const std::string& argument, const std::string& keyword) {
  if (argument.empty()) return false;
  if (argument == keyword) return true;                                         // --recursive, or given twice
  if (keyword.compare(0, argument.size(), argument) == 0) return true;          // -q, AUT
  if (argument.compare(0, keyword.size(), keyword) == 0) return true;           // MODE1, AUTODEEP
  const size_t edits = keyword.size() >= 6 ? 2 : 1;  // DEPP, RECURSVE
  // Under three letters only the prefix tests above count, as one edit would match too much. An
  // argument longer than the keyword by more than `edits` needs more deletions than allowed, so
  // the table is not built.
  if (argument.size() < 3 || argument.size() > keyword.size() + edits) return false;
  return EditDistance(argument, keyword) <= edits;
}

}  // namespace

void ReportIgnoredArguments(const char* program, int argc, char** argv, std::initializer_list<const char*> keywords) {
  for (int i = 1; i < argc; i++) {
    if (climask[i]) continue;
    std::string line = std::string(program) + ": argument \"" + argv[i] + "\" ignored";
    const std::string given = Lowered(argv[i]);
    // For an argument of dashes only the search returns npos; min turns that into the length,
    // giving an empty string instead of an exception from substr.
    const std::string argument = given.substr(std::min(given.find_first_not_of('-'), given.size()));
    const char* const* again = std::find_if(keywords.begin(), keywords.end(),
                                            [&](const char* keyword) { return given == Lowered(keyword); });
    if (again != keywords.end()) {
      line += std::string(" (") + *again + " was given before)";
    } else {
      bool like = false;
      for (const char* keyword : keywords) {
        if (!Resembles(argument, Lowered(keyword))) continue;
        line += like ? " or " : " (like ";
        line += keyword;
        like = true;
      }
      if (like) line += ")";
    }
    fprintf(stderr, "%s\n", line.c_str());
  }
  fflush(stderr);
}

void ReportSystemReason(const char* program, const char* message, int error) {
  if (error == 0) return;
  std::string text = message;
  if (!text.empty() && text.back() == '.') text.pop_back();
  fprintf(stderr, "%s: %s: %s\n", program, text.c_str(), strerror(error));
  fflush(stderr);
}

bool HasFlag(const char* flag, int argc, char** argv) { return FlagAt(flag, argc, argv) != 0; }

// Marks the flag so that it is neither taken as a file name nor reported as ignored, which
// requires climask to be allocated.
bool PlainWanted(int argc, char** argv) {
  const int at = FlagAt("--plain", argc, argv);
  if (at != 0) climask[at] = 1;
  const char* term = getenv("TERM");
  return at != 0 || (term != nullptr && strcmp(term, "dumb") == 0);
}

int FlagAt(const char* flag, int argc, char** argv) {
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], flag) == 0) return i;
  return 0;
}

// Expects buffer to be null, as BufferScope leaves it, because only the loop sets the final size.
bool AllocateBuffer() {
  // Halve before each attempt: 409600, 204800, ... 25, 12.
  bufsize = 819200;
  while (buffer == nullptr && bufsize > 15) {
    bufsize >>= 1;
    buffer = static_cast<unsigned char*>(lumalloc(bufsize));
  }
  return buffer != nullptr;
}

void ReleaseBuffer() {
  free(buffer);
  buffer = nullptr;
}

BufferScope::BufferScope() : outer_(buffer), outersize_(bufsize) {
  buffer = nullptr;
  bufsize = 0;
}

BufferScope::~BufferScope() {
  // The call's own buffer must go before the outer pointer returns, or the outer buffer would be
  // freed instead.
  ReleaseBuffer();
  buffer = outer_;
  bufsize = outersize_;
}

void ReleaseFrame() {
  free(climask);
  climask = nullptr;
  ReleaseBuffer();
}

// The position is read before the flush but checked after it, so data is flushed even when ftello
// fails. The seek also lets the caller switch between reading and writing.
int fflushp(FILE* file) {
  off_t position = ftello(file);
  int result = fflush(file);
  if (position < 0 || fseeko(file, position, SEEK_SET) != 0) return -1;
  return result;
}

void EndProcess(int status) {
  fflush(stdout);
  exit(status);
}

}  // namespace lum
