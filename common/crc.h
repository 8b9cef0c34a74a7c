// File checksum of both programs: a 32-bit CRC with polynomial 0x04C11DB7, most
// significant bit first, register starting at 0, no reflection, no final
// inversion, and 33 (not 32) zero steps at the end. Check values: the empty
// range gives 0, "abc" gives 0x582E7318.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace lum {

// Incremental form over memory: start from 0, feed pieces, then CrcFinish.
uint32_t CrcUpdate(uint32_t reg, const unsigned char* data, size_t length);
uint32_t CrcFinish(uint32_t reg);
uint32_t CrcOfMemory(const unsigned char* data, size_t length);

// The register of two pieces one after the other, from the registers of each
// (both started at 0) and the second one's length.
uint32_t CrcJoin(uint32_t first, uint32_t second, uint64_t secondlength);

// Files from this size on are read in two halves side by side: reading from
// the page cache and folding then take about two thirds of the time. On
// smaller files the second thread costs about as much as it saves.
constexpr uint64_t CrcHalvesFrom = uint64_t(64) << 20;

// Checksum of a stream from its current position to its end, read through the
// working buffer (which must be allocated; its contents are overwritten). From
// `halvesfrom` bytes on (tests lower it), the file is read by position in two
// halves side by side. The stream is set back to the position it had. Returns
// false on a short read or a failed seek; *result is then unspecified.
bool CRC(FILE* file, uint32_t* result, uint64_t halvesfrom = CrcHalvesFrom);

// Feeds the next `length` bytes of a stream, from its current position, into
// the register `*reg` (CrcUpdate's form; CrcFinish ends it), through the
// working buffer. The stream is left behind those bytes. False on a short read.
bool CrcPart(FILE* file, uint64_t length, uint32_t* reg);

}  // namespace lum
