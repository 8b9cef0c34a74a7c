#include "patchwriter.h"

#include <stdexcept>

#include "bigendian.h"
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

Bytes LengthField(int type, bool match, uint32_t length, bool bit6) {
  char flag = match ? char(0x80) : 0;
  if (type == 2) {
    if (length > 0x3fff) throw std::invalid_argument("type 2 length");
    if (length < 64) return Bytes{char(flag | char(length))};
    return Bytes{char(flag | 0x40 | char(length >> 8)), char(length)};
  }
  uint32_t bits = type == 4 ? 0x3f : 0x7f;
  char b6 = bit6 ? 0x40 : 0;
  if (length != 0 && length <= bits) return Bytes{char(flag | b6 | char(length))};
  if (length != 0 && length <= 0xffff) return Bytes{char(flag | b6)} + U16(length);
  return Bytes{char(flag | b6)} + U16(0) + U24(length);
}

Block Data(const Bytes& bytes) { return Block{false, 0, 0, bytes}; }
Block Match(uint32_t position, uint32_t length) { return Block{true, length, position, {}}; }

Bytes EncodeStream(int type, const std::vector<Block>& blocks) {
  Bytes out;
  uint32_t base = 0;
  for (const Block& b : blocks) {
    if (!b.match) {
      out += LengthField(type, false, uint32_t(b.data.size()));
      out += b.data;
      continue;
    }
    int64_t d = int64_t(b.position) - int64_t(base);
    uint32_t rel = uint32_t(d + 0x4000);
    switch (type) {
      case 1:
        out += LengthField(1, true, b.length);
        if (d >= 0 && d <= 252) out += char(d);
        else if (d >= -0x4000 && d <= 0xbfff) out += char(253) + U16(rel);
        else if (b.position <= 0xffffff) out += char(254) + U24(b.position);
        else out += char(255) + U32(b.position);
        break;
      case 2:
        out += LengthField(2, true, b.length);
        if (d >= -0x4000 && d <= 0x3fff) out += U16(rel);
        else if (b.position <= 8388606) out += U24(b.position | 0x800000);
        else out += U24(0xffffff) + U32(b.position);
        break;
      case 3:
        out += LengthField(3, true, b.length);
        if (d >= 0 && d <= 254) out += char(d);
        else if (d >= -0x4000 && d <= 0xbfff) out += char(255) + U16(rel);
        else throw std::invalid_argument("type 3 cannot reach the position");
        break;
      default: {
        uint32_t k;
        Bytes tail;
        if (d >= 0 && d <= 508) k = uint32_t(d);
        else if (d >= -0x4000 && d <= 0xbfff) k = 509, tail = U16(rel);
        else if (b.position <= 0xffffff) k = 510, tail = U24(b.position);
        else k = 511, tail = U32(b.position);
        out += LengthField(4, true, b.length, k >= 256);
        out += char(k & 0xff);
        out += tail;
        break;
      }
    }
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
  uint32_t crc = Crc(patch.substr(8));
  lum::put32(reinterpret_cast<unsigned char*>(&patch[4]), crc);
}

}  // namespace lumtest
