// Test helper: builds patch files from lists of blocks, computing patchsize, the
// block count and every checksum, so that tests can state block streams plainly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumtest {

using Bytes = std::string;

uint32_t Crc(const Bytes& data);

// The line of lumdelta's closing listing that names the total checksum of the
// patch file `patch`: " CRC total xxxxxxxx\n".
std::string TotalCrcLine(const Bytes& patch);

// The block codings are written from their own literal numbers, independently
// of the encoders' constants (fields.h).

// Length field of a block in coding `type` (1..4), in its shortest form; a
// length of 0 takes the longest (type 2: the head byte). `bit6` is type 4's
// bit 8 of the position code.
Bytes LengthField(int type, bool match, uint32_t length, bool bit6 = false);

// A match block in coding `type` at `position`, with the relative base `base`:
// its length field and the position code in the first form that holds it, as
// writers choose. Throws when type 3 cannot reach it.
Bytes MatchBlock(int type, uint32_t base, uint32_t position, uint32_t length);

// A block for EncodeStream: literal data, or a match at an absolute source position.
struct Block {
  bool match;
  uint32_t length;    // match length
  uint32_t position;  // match source position
  Bytes data;         // data block bytes
};
Block Data(const Bytes& bytes);
Block Match(uint32_t position, uint32_t length);

// Encodes blocks in coding `type`, each match as MatchBlock codes it from the
// relative base that the blocks before it leave.
Bytes EncodeStream(int type, const std::vector<Block>& blocks);

struct Entry {
  uint32_t filesize;
  uint32_t crcold;
  uint32_t crcnew;
  uint32_t type;
  uint32_t blocks;
  Bytes stream;
};

// An entry turning `oldfile` into `newfile` by the given blocks.
Entry MakeEntry(const Bytes& oldfile, const Bytes& newfile, int type, const std::vector<Block>& blocks);

// Header, entries and total checksum. `count` overrides the entry count when >= 0.
Bytes BuildPatchFile(const std::vector<Entry>& entries, int64_t count = -1);

// Recomputes the total checksum of a patch file image in place.
void FixTotalChecksum(Bytes& patch);

// Four bytes that, appended to `data`, make its checksum `wanted`: for files
// whose checksum must hold over more bytes than one range.
Bytes CrcForcingBytes(const Bytes& data, uint32_t wanted);

// Seeded bytes that do not repeat within a file.
inline Bytes Noise(size_t n, uint32_t seed) {
  Bytes out(n, '\0');
  uint32_t x = seed | 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x >> 24);
  }
  return out;
}

}  // namespace lumtest
