#include "version.h"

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

}  // namespace

const unsigned char* FindVersion(const unsigned char* data, int32_t length) {
  if (data == nullptr || length <= 6) return nullptr;
  for (int32_t i = 0; i < length - 6; i++)
    if (MarkerAt(data + i)) return data + i + 6;
  return nullptr;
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
    for (size_t i = 0; i + 6 < n; i++) {
      if (!MarkerAt(buffer + i)) continue;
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
