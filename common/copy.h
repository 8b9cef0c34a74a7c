// File-to-file copies through the working buffer (frame.h), in chunks of at
// most bufsize bytes, so that no copy needs memory of its own. The buffer
// must be allocated; its contents are overwritten. Which message a failure
// gets, and whether a run ends for it, stays the caller's decision.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

namespace lum {

enum class CopyResult {
  Done,
  ReadFailed,   // fewer bytes arrived than asked for: the source ended early or a read failed
  WriteFailed,  // fewer bytes were written than read
  SeekFailed,   // the source cannot be read by position (CopyAtThroughBuffer only)
};

// Copies `count` bytes from the current position of `from` to that of `to`,
// chunk by chunk: each chunk is read whole, then written. Both streams move
// on by what was read and written.
CopyResult CopyThroughBuffer(FILE* from, FILE* to, uint64_t count);

// Copies `count` bytes from offset `position` of `from`, read by position
// (pread on its descriptor, so the stream's position and buffer are left
// alone), to the current position of `to`.
CopyResult CopyAtThroughBuffer(FILE* from, int64_t position, FILE* to, uint64_t count);

// Reads up to n bytes at offset `position` of descriptor fd by position,
// retrying after interruptions and short reads; returns the count read (less
// than n only at the end of the file), or -1 on a failure, with *seekfailed
// set when the descriptor cannot be read by position (a pipe, say).
ssize_t ReadAt(int fd, unsigned char* to, size_t n, int64_t position, bool* seekfailed);

}  // namespace lum
