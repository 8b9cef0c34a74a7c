/*
 * Moves bytes between files in pieces of at most bufsize, with the working buffer as the only
 * storage. One copy loop reads the stream where it stands; the other goes through ReadAt, which
 * hides interruptions and short reads from it. A failure ends a copy at once, and the pieces
 * before it have already gone to the target stream.
 */
#include "copy.h"

#include <unistd.h>

#include <cerrno>

#include "frame.h"

namespace lum {

CopyResult CopyThroughBuffer(FILE* from, FILE* to, uint64_t count) {
  while (count > 0) {
    const size_t n = count < bufsize ? size_t(count) : size_t(bufsize);
    if (fread(buffer, 1, n, from) != n) return CopyResult::ReadFailed;
    if (fwrite(buffer, 1, n, to) != n) return CopyResult::WriteFailed;
    count -= n;
  }
  return CopyResult::Done;
}

CopyResult CopyAtThroughBuffer(FILE* from, int64_t position, FILE* to, uint64_t count) {
  const int fd = fileno(from);
  while (count > 0) {
    const size_t n = count < bufsize ? size_t(count) : size_t(bufsize);
    bool seekfailed = false;
    const ssize_t got = ReadAt(fd, buffer, n, position, &seekfailed);
    if (got < 0 && seekfailed) return CopyResult::SeekFailed;
    if (got != ssize_t(n)) return CopyResult::ReadFailed;
    if (fwrite(buffer, 1, n, to) != n) return CopyResult::WriteFailed;
    position += int64_t(n);
    count -= n;
  }
  return CopyResult::Done;
}

ssize_t ReadAt(int fd, unsigned char* to, size_t n, int64_t position, bool* seekfailed) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = pread(fd, to + got, n - got, off_t(position + int64_t(got)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *seekfailed = errno == ESPIPE || errno == EINVAL;
      return -1;
    }
    if (r == 0) break;
    got += size_t(r);
  }
  return ssize_t(got);
}

}  // namespace lum
