/*
 * Moves 2-, 3- and 4-byte numbers between a stdio stream and memory: each read goes through
 * ReadField and a get function, each write through a put function and one fwrite.
 */
#include "bigendian.h"

namespace lum {

namespace {

// Reads up to n bytes in one request; missing bytes stay 0.
int ReadField(unsigned char* bytes, size_t n, FILE* file) {
  // Zeroing first gives the get functions defined bytes after a short fread: a file that ends
  // after 0x12 makes read2S store 0x1200 and return 0.
  for (size_t i = 0; i < n; i++) bytes[i] = 0;
  return fread(bytes, 1, n, file) == n ? 1 : 0;
}

}  // namespace

int read2S(uint16_t* dest, FILE* file) {
  unsigned char b[2];
  int items = ReadField(b, 2, file);
  *dest = static_cast<uint16_t>(get16(b));
  return items;
}

int read3L(uint32_t* dest, FILE* file) {
  unsigned char b[3];
  int items = ReadField(b, 3, file);
  *dest = get24(b);
  return items;
}

int read4L(uint32_t* dest, FILE* file) {
  unsigned char b[4];
  int items = ReadField(b, 4, file);
  *dest = get32(b);
  return items;
}

bool write2(FILE* file, uint32_t value) {
  unsigned char b[2];
  put16(b, value);
  return fwrite(b, 1, 2, file) == 2;
}

bool write3(FILE* file, uint32_t value) {
  unsigned char b[3];
  put24(b, value);
  return fwrite(b, 1, 3, file) == 3;
}

bool write4(FILE* file, uint32_t value) {
  unsigned char b[4];
  put32(b, value);
  return fwrite(b, 1, 4, file) == 4;
}

}  // namespace lum
