#include "patchwriter.h"

#include <cstdio>
#include <stdexcept>

#include "bigendian.h"
#include "crc.h"
#include "fields.h"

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

Bytes LengthField(int type, bool match, uint32_t length, bool bit6) {
  const unsigned flag = match ? lum::MatchFlag : 0;
  if (type == 2) {
    if (length > uint32_t(lum::MaxBlockLength2)) throw std::invalid_argument("type 2 length");
    if (length <= uint32_t(lum::ShortLengthMax2)) return Bytes{char(flag | length)};
    return Bytes{char(flag | lum::HeadBit6 | (length >> 8)), char(length)};
  }
  if (length > uint32_t(lum::MaxBlockLength)) throw std::invalid_argument("length");
  const unsigned head = flag | (bit6 ? lum::HeadBit6 : 0);
  // Length bits of 0 announce the u16, and a u16 of 0 the u24: a length of 0
  // takes the longest form.
  if (length != 0 && length <= uint32_t(lum::ShortLengthMaxOf(type))) return Bytes{char(head | length)};
  if (length != 0 && length <= uint32_t(lum::Length16Max)) return Bytes{char(head)} + U16(length);
  return Bytes{char(head)} + U16(0) + U24(length);
}

Block Data(const Bytes& bytes) { return Block{false, 0, 0, bytes}; }
Block Match(uint32_t position, uint32_t length) { return Block{true, length, position, {}}; }

Bytes MatchBlock(int type, uint32_t base, uint32_t position, uint32_t length) {
  using lum::PositionForm;
  const int64_t d = int64_t(position) - int64_t(base);
  const PositionForm form = lum::PositionFormOf(type, d, position);
  if (form == PositionForm::Unreachable) throw std::invalid_argument("type 3 cannot reach the position");
  Bytes code;  // the position code behind the length field
  switch (form) {
    case PositionForm::Near: code = char(d); break;
    case PositionForm::Relative: code = U16(uint32_t(d + lum::RelativeBias)); break;
    case PositionForm::Absolute24: code = type == 2 ? U24(position | lum::Absolute24Flag2) : U24(position); break;
    default: code = type == 2 ? U24(lum::Absolute24Escape2) + U32(position) : U32(position); break;
  }
  switch (type) {
    case 1: {
      const uint32_t escape[] = {0, lum::RelativeCode1, lum::Absolute24Code1, lum::Absolute32Code1};
      if (form != PositionForm::Near) code = char(escape[int(form)]) + code;
      return LengthField(1, true, length) + code;
    }
    case 2: return LengthField(2, true, length) + code;
    case 3:
      if (form != PositionForm::Near) code = char(lum::RelativeCode3) + code;
      return LengthField(3, true, length) + code;
    default: {
      const uint32_t escape[] = {0, lum::RelativeCode4, lum::Absolute24Code4, lum::Absolute32Code4};
      const uint32_t k = form == PositionForm::Near ? uint32_t(d) : escape[int(form)];
      if (form != PositionForm::Near) code = char(k) + code;
      return LengthField(4, true, length, (k & lum::CodeBit8) != 0) + code;
    }
  }
}

Bytes EncodeStream(int type, const std::vector<Block>& blocks) {
  Bytes out;
  uint32_t base = 0;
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
  uint32_t crc = Crc(patch.substr(8));
  lum::put32(reinterpret_cast<unsigned char*>(&patch[4]), crc);
}

}  // namespace lumtest
