// Version texts: a file may carry a text introduced by the six-byte marker
// "$VER: ". The marker is stored reversed so that it stands forwards only at the
// start of each program's own version string.
#pragma once

#include <cstdint>
#include <cstdio>

namespace lum {

// Compare program's form over a file image: the address of the text behind the
// first marker that starts before length - 6, or nullptr. Reads no byte at or
// beyond data + length.
const unsigned char* FindVersion(const unsigned char* data, int32_t length);

// True for the bytes that end a version text: below 0x20, or 0x7F.
inline bool IsVersionEnd(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Patch program's form over an open file, piece by piece in the working buffer
// with a six-byte overlap. On success returns true and sets *text to a
// NUL-terminated text inside the working buffer (at most bufsize - 1 bytes), or
// to nullptr when no marker is found. Returns false on a short read or a failed
// seek. Moves the file's position.
bool FindVersion(FILE* file, const char** text);

}  // namespace lum
