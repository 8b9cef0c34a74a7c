#include "patchwriter.h"

#include <cstdio>
#include <stdexcept>

#include "crc.h"

namespace lumtest {

namespace {

Bytes U16(uint32_t v) { return Bytes{char(v >> 8), char(v)}; }
Bytes U24(uint32_t v) { return Bytes{char(v >> 16), char(v >> 8), char(v)}; }
Bytes U32(uint32_t v) { return Bytes{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

}  // namespace

uint32_t Crc(const Bytes& data) {
  return lum::CrcOfMemory(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::string TotalCrcLine(const Bytes& patch) {
  char line[32];
  snprintf(line, sizeof line, " CRC total %08x\n", patch.size() < 8 ? 0u : Crc(patch.substr(8)));
  return line;
}

// The block coding below is written from the format's own numbers, not from
// fields.h, so that tests/fields/ compares the encoders, the cost estimates and
// the decoder with a writer that does not share their constants. All numbers
// are big-endian; d is a match's distance from the relative base.

Bytes LengthField(int type, bool match, uint32_t length, bool bit6) {
  const unsigned flag = match ? 0x80 : 0x00;
  if (type == 2) {
    // 0..63 in the head byte; 64..16383 as a u16 with bit 14 set (the head
    // byte's bit 6) and the length in the low 14 bits.
    if (length > 0x3fff) throw std::invalid_argument("type 2 length");
    if (length <= 0x3f) return Bytes{char(flag | length)};
    return Bytes{char(flag | 0x40 | (length >> 8)), char(length & 0xff)};
  }
  if (length > 0xffffff) throw std::invalid_argument("length");
  // Types 1 and 3 keep 7 length bits in the head byte, type 4 keeps 6 (its bit
  // 6 is bit 8 of a match's position code).
  const uint32_t shortmax = type == 4 ? 0x3f : 0x7f;
  const unsigned head = flag | (bit6 ? 0x40 : 0x00);
  // 1..shortmax: the head byte alone.
  if (length >= 1 && length <= shortmax) return Bytes{char(head | length)};
  // Up to 65535: length bits 0, then a u16.
  if (length >= 1 && length <= 0xffff) return Bytes{char(head)} + U16(length);
  // Otherwise (a length of 0 too): length bits 0, a u16 of 0, then a u24.
  return Bytes{char(head)} + U16(0) + U24(length);
}

Block Data(const Bytes& bytes) { return Block{false, 0, 0, bytes}; }
Block Match(uint32_t position, uint32_t length) { return Block{true, length, position, {}}; }

Bytes MatchBlock(int type, uint32_t base, uint32_t position, uint32_t length) {
  const int64_t d = int64_t(position) - int64_t(base);
  // Relative forms: a u16 of d + 16384. Writers stop at d = 49150 (the u16
  // 0xffff is never written); type 2 at 16383, as bit 15 of its u16 stays clear.
  const bool relative = d >= -16384 && d <= (type == 2 ? 16383 : 49150);
  const Bytes rel = U16(uint32_t(d + 16384));
  Bytes code;  // the position code behind the length field
  bool bit6 = false;
  switch (type) {
    case 1:
      if (d >= 0 && d <= 252) code = Bytes(1, char(d));               // d
      else if (relative) code = "\xfd" + rel;                         // 0xFD, u16 d + 16384
      else if (position <= 0xffffff) code = "\xfe" + U24(position);   // 0xFE, u24 position
      else code = "\xff" + U32(position);                             // 0xFF, u32 position
      break;
    case 2:
      if (relative) code = rel;                                        // u16 d + 16384, bit 15 clear
      else if (position <= 0x7ffffe) code = U24(position + 0x800000);  // u24 position + 0x800000
      else code = U24(0xffffff) + U32(position);                       // 0xFFFFFF, u32 position
      break;
    case 3:
      if (d >= 0 && d <= 254) code = Bytes(1, char(d));                // d
      else if (relative) code = "\xff" + rel;                         // 0xFF, u16 d + 16384
      else throw std::invalid_argument("type 3 cannot reach the position");
      break;
    default: {
      // A 9-bit code k: the byte behind the length field holds its low 8 bits,
      // bit 6 of the head byte its bit 8.
      uint32_t k;
      Bytes rest;
      if (d >= 0 && d <= 508) k = uint32_t(d);                         // d
      else if (relative) k = 509, rest = rel;                          // 509, u16 d + 16384
      else if (position <= 0xffffff) k = 510, rest = U24(position);    // 510, u24 position
      else k = 511, rest = U32(position);                              // 511, u32 position
      code = Bytes(1, char(k & 0xff)) + rest;
      bit6 = (k & 0x100) != 0;
    }
  }
  return LengthField(type, true, length, bit6) + code;
}

Bytes EncodeStream(int type, const std::vector<Block>& blocks) {
  Bytes out;
  uint32_t base = 0;  // the relative base: 0 at the start, behind each match's source
  for (const Block& b : blocks) {
    if (!b.match) {
      out += LengthField(type, false, uint32_t(b.data.size()));
      out += b.data;
      continue;
    }
    out += MatchBlock(type, base, b.position, b.length);
    base = b.position + b.length;
  }
  return out;
}

Entry MakeEntry(const Bytes& oldfile, const Bytes& newfile, int type, const std::vector<Block>& blocks) {
  return Entry{uint32_t(oldfile.size()), Crc(oldfile), Crc(newfile), uint32_t(type), uint32_t(blocks.size()),
               EncodeStream(type, blocks)};
}

Bytes BuildPatchFile(const std::vector<Entry>& entries, int64_t count) {
  Bytes out = "LDX2" + U32(0) + U32(count >= 0 ? uint32_t(count) : uint32_t(entries.size()));
  for (const Entry& e : entries) {
    out += U32(uint32_t(20 + e.stream.size())) + U32(e.filesize) + U32(e.crcold) + U32(e.crcnew) + U32(e.type) +
           U32(e.blocks) + e.stream;
  }
  FixTotalChecksum(out);
  return out;
}

void FixTotalChecksum(Bytes& patch) {
  if (patch.size() < 8) return;
  patch.replace(4, 4, U32(Crc(patch.substr(8))));
}

Bytes CrcForcingBytes(const Bytes& data, uint32_t wanted) {
  // Over messages of one length the checksum is linear: Crc(data + x) is
  // Crc(data + 0) plus the sum of the effects of x's bits. Solve for x by
  // elimination, keeping one effect per leading bit.
  const uint32_t zero = Crc(data + U32(0));
  uint32_t effect[32] = {}, bits[32] = {};
  const auto reduce = [&](uint32_t& value, uint32_t& x) {
    for (int b = 31; b >= 0; b--)
      if ((value >> b & 1) && effect[b] != 0) {
        value ^= effect[b];
        x ^= bits[b];
      }
  };
  for (int i = 0; i < 32; i++) {
    uint32_t value = Crc(data + U32(1u << i)) ^ zero, x = 1u << i;
    reduce(value, x);
    if (value == 0) continue;
    int lead = 31;
    while (!(value >> lead & 1)) lead--;
    effect[lead] = value;
    bits[lead] = x;
  }
  uint32_t value = wanted ^ zero, x = 0;
  reduce(value, x);
  if (value != 0) throw std::runtime_error("checksum cannot be forced");
  return U32(x);
}

}  // namespace lumtest
