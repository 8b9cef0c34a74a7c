#include "match.h"

#include <cstring>

namespace lumdelta {

int32_t MatchLength(const unsigned char* a, const unsigned char* b, int32_t known, int32_t limit) {
  int32_t i = known;
  while (limit - i >= 8) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    const uint64_t diff = x ^ y;
    if (diff != 0) {
      // The first differing byte is the lowest-addressed one: the low end of the
      // word on little-endian hosts, the high end on big-endian ones.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
      return i + (__builtin_clzll(diff) >> 3);
#else
      return i + (__builtin_ctzll(diff) >> 3);
#endif
    }
    i += 8;
  }
  while (i < limit && a[i] == b[i]) i++;
  return i;
}

}  // namespace lumdelta
