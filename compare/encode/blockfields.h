// Block fields shared by the codings of types 1, 3 and 4 and quick mode: the
// length field whose head byte carries the short lengths, followed by a 16-bit
// or, behind 0x00 0x00, a 24-bit length. All numbers go out big-endian.
#pragma once

#include <cstdint>
#include <cstdio>

namespace lumdelta {

// Writes the length field of a block of length n (1 .. lum::MaxBlockLength)
// to `out`: the byte head + n when n <= shortmax (the type's
// lum::ShortLengthMaxOf); otherwise `head`, then n as 16-bit when n <=
// lum::Length16Max; otherwise `head`, 0x00 0x00, then n as 24-bit. `head`
// carries the match flag and, in type 4, bit 8 of the position code. Returns
// the bytes written: 1, 3 or 6. Write errors are left to the stream's error
// indicator.
int32_t WriteLengthField(FILE* out, unsigned head, int32_t shortmax, int32_t n);

}  // namespace lumdelta
