// Big-endian field readers and writers: the one place where multi-byte numbers of
// the patch file are put together or taken apart, whatever the host's byte order.
//
// get/put work on memory; read2S/read3L/read4L and write2/write3/write4 on streams.
// The stream readers read their bytes with one read request and return the number
// of complete fields read (1, or 0 when the file ended early); bytes missing at the
// end count as 0 in the stored value. Callers that must not run past the end of a
// file test the returned count.
#pragma once

#include <cstdint>
#include <cstdio>

namespace lum {

inline uint32_t get16(const unsigned char* p) { return (uint32_t(p[0]) << 8) | p[1]; }
inline uint32_t get24(const unsigned char* p) {
  return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
}
inline uint32_t get32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void put16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
inline void put24(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 16);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v);
}
inline void put32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

int read2S(uint16_t* dest, FILE* file);
int read3L(uint32_t* dest, FILE* file);
int read4L(uint32_t* dest, FILE* file);

// Each returns true when all bytes were written.
bool write2(FILE* file, uint32_t value);
bool write3(FILE* file, uint32_t value);
bool write4(FILE* file, uint32_t value);

}  // namespace lum
