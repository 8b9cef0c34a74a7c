#include "version.h"

#include <cstring>

#include "frame.h"

namespace lum {

namespace {

// " :REV$": the marker "$VER: " reversed; byte j of a candidate is compared with
// byte 5 - j of this.
const unsigned char ReversedMarker[6] = {' ', ':', 'R', 'E', 'V', '$'};

bool MarkerAt(const unsigned char* p) {
  for (int j = 0; j < 6; j++)
    if (p[j] != ReversedMarker[5 - j]) return false;
  return true;
}

// The first marker that starts in [data, data + end), found by its first
// byte; p + 6 must be readable for every such start p.
const unsigned char* FirstMarker(const unsigned char* data, size_t end) {
  const unsigned char* p = data;
  const unsigned char* const stop = data + end;
  while (p < stop) {
    p = static_cast<const unsigned char*>(memchr(p, ReversedMarker[5], size_t(stop - p)));
    if (p == nullptr) return nullptr;
    if (MarkerAt(p)) return p;
    p++;
  }
  return nullptr;
}

}  // namespace

const unsigned char* FindVersion(const unsigned char* data, int32_t length) {
  if (data == nullptr || length <= 6) return nullptr;
  const unsigned char* marker = FirstMarker(data, size_t(length - 6));
  return marker != nullptr ? marker + 6 : nullptr;
}

bool FindVersion(FILE* file, const char** text) {
  *text = nullptr;
  if (fseeko(file, 0, SEEK_END) != 0) return false;
  off_t size = ftello(file);
  if (size < 0 || fseeko(file, 0, SEEK_SET) != 0) return false;
  if (size <= 7) return true;

  // Pieces overlap by six bytes so that a marker straddling two pieces is seen
  // whole in the second; the loop stops once 8 bytes or fewer remain.
  uint64_t remaining = uint64_t(size);
  while (remaining > 8) {
    size_t n = remaining < bufsize ? size_t(remaining) : size_t(bufsize);
    if (fread(buffer, 1, n, file) != n) return false;
    remaining -= n;
    const unsigned char* marker = n > 6 ? FirstMarker(buffer, n - 6) : nullptr;
    if (marker != nullptr) {
      const size_t i = size_t(marker - buffer);
      if (fseeko(file, off_t(i) - off_t(n) + 6, SEEK_CUR) != 0) return false;
      off_t here = ftello(file);
      if (here < 0) return false;
      uint64_t rest = uint64_t(size - here);
      size_t want = rest < bufsize ? size_t(rest) : size_t(bufsize);
      size_t got = fread(buffer, 1, want, file);
      for (size_t k = 0; k < got; k++)
        if (IsVersionEnd(buffer[k])) buffer[k] = 0;
      if (got < bufsize) buffer[got] = 0;
      buffer[bufsize - 1] = 0;
      *text = reinterpret_cast<const char*>(buffer);
      return true;
    }
    remaining += 6;
    if (fseeko(file, -6, SEEK_CUR) != 0) return false;
  }
  return true;
}

}  // namespace lum
