#include "crc.h"

#include "bigendian.h"
#include "frame.h"

namespace lum {

namespace {

constexpr uint32_t Polynomial = 0x04C11DB7;

// Slicing-by-8 tables for the non-reflected CRC: table[0] is the classic
// byte table, table[k] advances a byte that stands k positions further back.
struct CrcTables {
  uint32_t t[8][256];
  CrcTables() {
    for (uint32_t b = 0; b < 256; b++) {
      uint32_t r = b << 24;
      for (int i = 0; i < 8; i++) r = (r & 0x80000000u) ? (r << 1) ^ Polynomial : r << 1;
      t[0][b] = r;
    }
    for (int k = 1; k < 8; k++)
      for (uint32_t b = 0; b < 256; b++) t[k][b] = (t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 24];
  }
};

const CrcTables tables;

}  // namespace

// The table form with register 0 equals the bit-serial form that shifts message
// bits in and is followed by 32 zero steps; CrcFinish adds the 33rd.
uint32_t CrcUpdate(uint32_t reg, const unsigned char* p, size_t n) {
  const auto& t = tables.t;
  while (n >= 8) {
    uint32_t hi = reg ^ get32(p);
    reg = t[7][hi >> 24] ^ t[6][(hi >> 16) & 0xff] ^ t[5][(hi >> 8) & 0xff] ^ t[4][hi & 0xff] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n--) reg = (reg << 8) ^ t[0][(reg >> 24) ^ *p++];
  return reg;
}

uint32_t CrcFinish(uint32_t reg) { return (reg & 0x80000000u) ? (reg << 1) ^ Polynomial : reg << 1; }

uint32_t CrcOfMemory(const unsigned char* data, size_t length) {
  return CrcFinish(CrcUpdate(0, data, length));
}

bool CRC(FILE* file, uint32_t* result) {
  off_t start = ftello(file);
  if (start < 0 || fseeko(file, 0, SEEK_END) != 0) return false;
  off_t end = ftello(file);
  if (end < 0 || fseeko(file, start, SEEK_SET) != 0) return false;
  uint64_t left = end > start ? uint64_t(end - start) : 0;
  uint32_t reg = 0;
  while (left > 0) {
    size_t n = left < bufsize ? size_t(left) : size_t(bufsize);
    if (fread(buffer, 1, n, file) != n) return false;
    reg = CrcUpdate(reg, buffer, n);
    left -= n;
  }
  *result = CrcFinish(reg);
  return fseeko(file, start, SEEK_SET) == 0;
}

}  // namespace lum
