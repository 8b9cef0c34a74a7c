// Program frame shared by both programs: command-line matching, the working
// buffer, allocation that tests can make fail, flushing a stream open for
// update, and the one way a program's main ends the process.
//
// Each driver keeps its own cleanup beside it, because what it releases and
// removes differs; everything here is common.
#pragma once

#include <initializer_list>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace lum {

// One flag byte per command-line argument; 1 once the argument is consumed.
extern unsigned char* climask;

// The working buffer through which all chunked file I/O goes; its contents carry
// nothing from one use to the next. bufsize is at most 409600. One per thread
// and call: a run allocates it in the thread that runs it and releases it at
// its end, inside a BufferScope, so runs never share one, neither on
// different threads nor one called from inside another.
extern thread_local unsigned char* buffer;
extern thread_local uint32_t bufsize;

// Allocation that tests can make fail (seams.h); null when memory is short.
void* lumalloc(size_t size);
void* lumcalloc(size_t size);  // zero-filled
// Zero-filled array of `count` elements of `size` bytes. A product that does
// not fit in size_t (hosts with a 32-bit size_t) fails like a short memory,
// rather than wrapping into a too small allocation.
void* lumcalloc(size_t count, size_t size);
// For large tables read at random: the same seam, memory aligned to 2 MB and
// backed by large pages where the system offers them (fewer page faults and
// address-translation misses). Zero-filled when `zero`. Released with free().
void* lumalloclarge(size_t size, bool zero);

// Compares two strings with A-Z lowered; every other byte compares unsigned.
// Returns the difference at the first differing pair, 0 when equal.
int stricmp(const char* a, const char* b);

// Allocates climask for argc arguments (all unconsumed); false when memory is short.
bool AllocateClimask(int argc);

// With a keyword: the index of the first unconsumed argument equal to it (without
// regard to case), marked consumed. With nullptr: the first unconsumed argument.
// 0 when there is none.
int SearchArg(const char* keyword, int argc, char** argv);

// True when an argument is exactly `flag`, case and all. For the Unix
// spellings both programs take beside their keywords ("--help", "-h",
// "--version"): asked for before anything else, like "?", so wherever one
// stands on the line it means the flag, never a file name ("./-h" names a
// file called -h). Consumes nothing: the program ends once it has answered.
bool HasFlag(const char* flag, int argc, char** argv);
// The index of the first argument that is exactly `flag`; 0 for none.
int FlagAt(const char* flag, int argc, char** argv);
// Plain lines asked for: "--plain" (marked consumed), or the environment's
// TERM is "dumb".
bool PlainWanted(int argc, char** argv);

// Writes to standard error a line for every argument that no keyword and no
// file name took (climask), with the keywords it resembles: `DEPP` is like
// DEEP, `--recursive` like RECURSIVE, `-q` like QUIET, `MODE1` like MODE.
// Standard output is left alone.
void ReportIgnoredArguments(const char* program, int argc, char** argv, std::initializer_list<const char*> keywords);

// After a failure that the system gave a reason for (`error`, an errno
// value; nothing when 0): "<program>: <message>: <strerror>" on standard
// error, the message being the failure's as the library reports it, without
// its closing full stop.
void ReportSystemReason(const char* program, const char* message, int error);

// Allocates the working buffer, halving from 409600 down to 12 bytes until an
// allocation succeeds. False when none does (buffer stays null).
bool AllocateBuffer();

// Frees the calling thread's working buffer.
void ReleaseBuffer();

// One call's hold on the calling thread's working buffer, from the start of a
// driver to its end. A call made from inside another on the same thread (an
// output callback that calls the library again) finds the outer call's buffer
// there: the scope sets it aside, so that the call allocates and releases a
// buffer of its own, and puts it back when the call ends.
class BufferScope {
 public:
  BufferScope();
  ~BufferScope();
  BufferScope(const BufferScope&) = delete;
  BufferScope& operator=(const BufferScope&) = delete;

 private:
  unsigned char* outer_;
  uint32_t outersize_;
};

// Frees climask and the working buffer (of the calling thread).
void ReleaseFrame();

// Flushes a stream open for update and returns to its position: the result of
// the flush, or -1 when the seek back fails.
int fflushp(FILE* file);

// How a program's main ends the process; nothing below main calls it. Flushes
// standard output and exits with the status.
[[noreturn]] void EndProcess(int status);

}  // namespace lum
