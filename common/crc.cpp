#include "crc.h"

#include <unistd.h>

#include <memory>
#include <new>

#include "bigendian.h"
#include "copy.h"
#include "frame.h"
#include "sidebyside.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define LUM_CRC_FOLD 1
#endif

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

uint32_t CrcTable(uint32_t reg, const unsigned char* p, size_t n) {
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

#ifdef LUM_CRC_FOLD

// x^k mod P, for the folding constants.
uint64_t XPowMod(int k) {
  uint64_t r = 1;
  while (k--) {
    r <<= 1;
    if (r & 0x100000000ull) r ^= 0x100000000ull | Polynomial;
  }
  return r;
}

// Folding with carry-less multiplication. A 128-bit accumulator A stands for
// the message read so far (first bit highest); moving it 128 bits further,
// A * x^128 = A_hi * x^192 + A_lo * x^128, is congruent modulo P to
// A_hi * (x^192 mod P) + A_lo * (x^128 mod P), which fits in 128 bits again.
// Four accumulators run 512 bits apart. The congruent 128-bit remainder is then
// fed to the table form, which only ever sees values congruent to the message.
#define LUM_FOLD_TARGET __attribute__((target("pclmul,ssse3")))

// 16 message bytes as a 128-bit number, first byte most significant.
LUM_FOLD_TARGET inline __m128i load(const unsigned char* q) {
  const __m128i swap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), swap);
}

LUM_FOLD_TARGET inline __m128i fold(__m128i a, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00)), next);
}

// The folding constants for 128 bits: moving an accumulator on by one piece.
LUM_FOLD_TARGET inline __m128i K128() {
  static const __m128i k = _mm_set_epi64x(int64_t(XPowMod(128 + 64)), int64_t(XPowMod(128)));
  return k;
}

// The rest of the message behind the 128-bit accumulator a: its whole 16-byte
// pieces folded in, then a and the last bytes through the table form.
LUM_FOLD_TARGET uint32_t FoldTail(__m128i a, const unsigned char* p, size_t n) {
  const __m128i k128 = K128();
  const __m128i swap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  while (n >= 16) {
    a = fold(a, k128, load(p));
    p += 16;
    n -= 16;
  }
  alignas(16) unsigned char bytes[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(bytes), _mm_shuffle_epi8(a, swap));
  return CrcTable(CrcTable(0, bytes, 16), p, n);
}

LUM_FOLD_TARGET uint32_t CrcFold(uint32_t reg, const unsigned char* p, size_t n) {
  static const __m128i k512 = _mm_set_epi64x(int64_t(XPowMod(512 + 64)), int64_t(XPowMod(512)));
  const __m128i k128 = K128();
  // The register so far is congruent to its value in the message's next 32 bits.
  __m128i a0 = _mm_xor_si128(load(p), _mm_set_epi32(int(reg), 0, 0, 0));
  __m128i a1 = load(p + 16), a2 = load(p + 32), a3 = load(p + 48);
  p += 64;
  n -= 64;
  while (n >= 64) {
    a0 = fold(a0, k512, load(p));
    a1 = fold(a1, k512, load(p + 16));
    a2 = fold(a2, k512, load(p + 32));
    a3 = fold(a3, k512, load(p + 48));
    p += 64;
    n -= 64;
  }
  a1 = fold(a0, k128, a1);
  a2 = fold(a1, k128, a2);
  return FoldTail(fold(a2, k128, a3), p, n);
}

// The same four 128-bit folds at a time, in the lanes of 512-bit registers:
// four of them run 2048 bits apart, and are folded into one 128-bit
// accumulator at the end.
#define LUM_FOLD512_TARGET __attribute__((target("avx512f,avx512bw,vpclmulqdq,pclmul,ssse3")))

// 64 message bytes as four 128-bit numbers, each with its first byte most
// significant.
LUM_FOLD512_TARGET inline __m512i load512(const unsigned char* q) {
  const int64_t hi = 0x0001020304050607, lo = 0x08090a0b0c0d0e0f;  // the bytes of each lane reversed
  const __m512i swap = _mm512_set_epi64(hi, lo, hi, lo, hi, lo, hi, lo);
  return _mm512_shuffle_epi8(_mm512_loadu_si512(q), swap);
}

LUM_FOLD512_TARGET inline __m512i fold512(__m512i a, __m512i k, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(a, k, 0x11), _mm512_clmulepi64_epi128(a, k, 0x00), next,
                                   0x96);
}

// The folding constants for `distance` bits in every lane.
LUM_FOLD512_TARGET inline __m512i Lanes(int distance) {
  const int64_t hi = int64_t(XPowMod(distance + 64)), lo = int64_t(XPowMod(distance));
  return _mm512_set_epi64(hi, lo, hi, lo, hi, lo, hi, lo);
}

LUM_FOLD512_TARGET uint32_t CrcFold512(uint32_t reg, const unsigned char* p, size_t n) {
  static const __m512i k2048 = Lanes(2048), k512 = Lanes(512);
  // The register so far is congruent to its value in the message's next 32
  // bits: the top of the first lane.
  __m512i a0 = _mm512_xor_si512(load512(p), _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, int(reg), 0, 0, 0));
  __m512i a1 = load512(p + 64), a2 = load512(p + 128), a3 = load512(p + 192);
  p += 256;
  n -= 256;
  while (n >= 256) {
    a0 = fold512(a0, k2048, load512(p));
    a1 = fold512(a1, k2048, load512(p + 64));
    a2 = fold512(a2, k2048, load512(p + 128));
    a3 = fold512(a3, k2048, load512(p + 192));
    p += 256;
    n -= 256;
  }
  a1 = fold512(a0, k512, a1);
  a2 = fold512(a1, k512, a2);
  const __m512i a = fold512(a2, k512, a3);
  // Its four lanes, 128 bits apart, into one.
  const __m128i k128 = K128();
  alignas(64) __m128i lane[4];
  _mm512_store_si512(lane, a);
  __m128i r = lane[0];
  for (int k = 1; k < 4; k++) r = fold(r, k128, lane[k]);
  return FoldTail(r, p, n);
}

bool CanFold512() {
  static const bool can = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("pclmul") &&
           __builtin_cpu_supports("ssse3");
  }();
  return can;
}

bool CanFold() {
  static const bool can = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  }();
  return can;
}

#endif

}  // namespace

// The table form with register 0 equals the bit-serial form that shifts message
// bits in and is followed by 32 zero steps; CrcFinish adds the 33rd.
uint32_t CrcUpdate(uint32_t reg, const unsigned char* p, size_t n) {
#ifdef LUM_CRC_FOLD
  if (n >= 1024 && CanFold512()) return CrcFold512(reg, p, n);
  if (n >= 256 && CanFold()) return CrcFold(reg, p, n);
#endif
  return CrcTable(reg, p, n);
}

uint32_t CrcFinish(uint32_t reg) { return (reg & 0x80000000u) ? (reg << 1) ^ Polynomial : reg << 1; }

uint32_t CrcOfMemory(const unsigned char* data, size_t length) {
  return CrcFinish(CrcUpdate(0, data, length));
}

bool CrcPart(FILE* file, uint64_t length, uint32_t* reg) {
  while (length > 0) {
    size_t n = length < bufsize ? size_t(length) : size_t(bufsize);
    if (fread(buffer, 1, n, file) != n) return false;
    *reg = CrcUpdate(*reg, buffer, n);
    length -= n;
  }
  return true;
}

namespace {

// a * b modulo the polynomial, for registers as polynomials (top bit highest).
uint32_t MultiplyModulo(uint32_t a, uint32_t b) {
  uint32_t r = 0;
  for (int i = 31; i >= 0; i--) {
    r = (r & 0x80000000u) ? (r << 1) ^ Polynomial : r << 1;
    if ((b >> i) & 1) r ^= a;
  }
  return r;
}

// The register of `length` bytes at `position` of fd, started at 0, read by
// position into `into` (`room` bytes). False on a short or failed read.
bool CrcAt(int fd, int64_t position, uint64_t length, unsigned char* into, size_t room, uint32_t* reg) {
  uint32_t r = 0;
  while (length > 0) {
    const size_t n = length < room ? size_t(length) : room;
    bool seekfailed = false;
    if (ReadAt(fd, into, n, position, &seekfailed) != ssize_t(n)) return false;
    r = CrcUpdate(r, into, n);
    position += int64_t(n);
    length -= n;
  }
  *reg = r;
  return true;
}

// The register of a file's bytes from `start` on, `length` of them, read by
// position in two halves on two threads (the second with a buffer of its
// own). False, for the caller to read the file in order, when the room or a
// read fails.
bool CrcInHalves(int fd, int64_t start, uint64_t length, uint32_t* reg) {
  // The working buffer is the calling thread's own: its address and size are
  // taken here, on that thread.
  unsigned char* const first = buffer;
  const size_t room = bufsize;
  std::unique_ptr<unsigned char[]> second(new (std::nothrow) unsigned char[room]);
  if (!second) return false;
  const uint64_t firstlength = length / 2;
  uint32_t regs[2] = {0, 0};
  bool read[2] = {false, false};
  SideBySide(2, 2, [&](size_t half, bool caller) {
    unsigned char* into = caller ? first : second.get();
    read[half] = half == 0 ? CrcAt(fd, start, firstlength, into, room, &regs[0])
                           : CrcAt(fd, start + int64_t(firstlength), length - firstlength, into, room, &regs[1]);
  });
  if (!read[0] || !read[1]) return false;
  *reg = CrcJoin(regs[0], regs[1], length - firstlength);
  return true;
}

}  // namespace

uint32_t CrcJoin(uint32_t first, uint32_t second, uint64_t secondlength) {
  // A register moves on by a zero byte as it is multiplied by x^8; feeding
  // bytes adds their own register, started at 0. So the first part's register
  // is multiplied by x^(8 * secondlength), by squaring.
  uint32_t factor = 1, power = 0x100;  // x^0, x^8
  for (uint64_t n = secondlength; n != 0; n >>= 1) {
    if (n & 1) factor = MultiplyModulo(factor, power);
    power = MultiplyModulo(power, power);
  }
  return MultiplyModulo(first, factor) ^ second;
}

bool CRC(FILE* file, uint32_t* result, uint64_t halvesfrom) {
  off_t start = ftello(file);
  if (start < 0 || fseeko(file, 0, SEEK_END) != 0) return false;
  off_t end = ftello(file);
  if (end < 0 || fseeko(file, start, SEEK_SET) != 0) return false;
  const uint64_t length = end > start ? uint64_t(end - start) : 0;
  uint32_t reg = 0;
  if (!(length >= halvesfrom && CrcInHalves(fileno(file), int64_t(start), length, &reg)) &&
      !CrcPart(file, length, &reg))
    return false;
  *result = CrcFinish(reg);
  return fseeko(file, start, SEEK_SET) == 0;
}

}  // namespace lum
