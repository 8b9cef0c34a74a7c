#include "compactwriter.h"

#include <stdexcept>

namespace lumtest {

namespace {

void PutNumber(Bytes& out, uint64_t v) {
  unsigned char bytes[lum::compact::VarintMaxBytes];
  const int n = lum::compact::PutVarint(bytes, v);
  out.append(reinterpret_cast<const char*>(bytes), size_t(n));
}

}  // namespace

Bytes ControlOf(const std::vector<Step>& steps) {
  Bytes control;
  for (const Step& s : steps) {
    PutNumber(control, s.copy);
    PutNumber(control, s.literal);
    PutNumber(control, lum::compact::ZigZag(s.jump));
  }
  return control;
}

CompactStreams StepStreams(const Bytes& oldfile, const Bytes& newfile, const std::vector<Step>& steps) {
  CompactStreams out;
  out[lum::compact::Control] = ControlOf(steps);
  int64_t position = 0;
  size_t at = 0;
  for (const Step& s : steps) {
    // Only a step that copies is checked, so a jump may leave the old file as long as nothing is
    // copied from there. At position 8 of a 10-byte file a copy of 3 throws, since 8 + 3 passes
    // the end. The sign is tested first because the cast would turn a negative position into a
    // huge one.
    if (s.copy > 0 && (position < 0 || uint64_t(position) + s.copy > oldfile.size()))
      throw std::runtime_error("copy outside the old file");
    if (at + s.copy + s.literal > newfile.size()) throw std::runtime_error("steps past the new file");
    // Differences wrap modulo 256: new byte 0x02 over old byte 0xff is stored as 0x03.
    for (uint64_t i = 0; i < s.copy; i++)
      out[lum::compact::Differences] += char(uint8_t(newfile[at + i]) - uint8_t(oldfile[size_t(position) + i]));
    at += s.copy;
    position += int64_t(s.copy);
    out[lum::compact::Literals] += newfile.substr(at, s.literal);
    at += s.literal;
    // The jump counts from the end of the copied range; literals do not move the old-file
    // position.
    position += s.jump;
  }
  return out;
}

void FitSizes(CompactParts& parts) {
  for (int s = 0; s < lum::compact::StreamCount; s++) parts.header.streams[s].coded = uint32_t(parts.coded[s].size());
  if (parts.header.codec == uint8_t(lum::compact::Codec::LzmaPredicted))
    parts.header.reserved = uint16_t(parts.layout.size());
}

CompactParts CodeStreams(const CompactStreams& streams, uint32_t blocks, uint32_t newsize,
                         const CompactStreams* dictionary) {
  CompactParts parts;
  parts.blocks = blocks;
  parts.header.newsize = newsize;
  parts.header.flags = dictionary != nullptr ? lum::compact::ContinuesEarlierEntries : 0;
  for (int s = 0; s < lum::compact::StreamCount; s++) {
    const Bytes& data = streams[s];
    const Bytes* dict = dictionary != nullptr ? &(*dictionary)[s] : nullptr;
    std::vector<unsigned char> coded;
    if (lum::compact::Compress(lum::compact::Stream(s), reinterpret_cast<const unsigned char*>(data.data()),
                               data.size(), dict ? reinterpret_cast<const unsigned char*>(dict->data()) : nullptr,
                               dict ? dict->size() : 0, &coded) != lum::compact::Fault::None)
      throw std::runtime_error("Compress failed");
    parts.coded[s].assign(coded.begin(), coded.end());
    parts.header.streams[s].decoded = uint32_t(data.size());
  }
  FitSizes(parts);
  return parts;
}

Entry CompactEntry(const Bytes& oldfile, const Bytes& newfile, const CompactParts& parts) {
  unsigned char header[lum::compact::PayloadHeaderSize];
  lum::compact::PutPayloadHeader(parts.header, header);
  Bytes payload(reinterpret_cast<const char*>(header), sizeof header);
  payload += parts.layout;
  for (const Bytes& coded : parts.coded) payload += coded;
  return Entry{uint32_t(oldfile.size()), Crc(oldfile), Crc(newfile), lum::compact::CompactEntryType, parts.blocks,
               payload};
}

Bytes BuildCompactPatchFile(const std::vector<Entry>& entries) {
  Bytes patch = BuildPatchFile(entries);
  // The layout stays BuildPatchFile's own; only the last byte of its magic "LDX2" changes.
  patch[3] = '3';
  FixTotalChecksum(patch);
  return patch;
}

}  // namespace lumtest
