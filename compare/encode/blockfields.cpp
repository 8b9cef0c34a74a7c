/*
 * Picks the shortest of three length forms by comparing n with two limits.
 */
#include "blockfields.h"

#include <cassert>

#include "bigendian.h"
#include "fields.h"

namespace lumdelta {

int32_t WriteLengthField(FILE* out, unsigned head, int32_t shortmax, int32_t n) {
  assert(n >= 1 && n <= lum::MaxBlockLength);
  if (n <= shortmax) {
    putc(int(head | unsigned(n)), out);
    return 1;
  }
  putc(int(head), out);
  if (n <= lum::Length16Max) {
    lum::write2(out, uint32_t(n));
    return 3;
  }
  // Since n is at least 1, a 16-bit length of 0 is free to announce the 24-bit form.
  lum::write2(out, 0);
  lum::write3(out, uint32_t(n));
  return 6;
}

}  // namespace lumdelta
