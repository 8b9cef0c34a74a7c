#include "encodecompact.h"

#include <cstdio>
#include <vector>

#include "bigendian.h"
#include "compactcodec.h"
#include "findcompact.h"
#include "format.h"
#include "messages.h"
#include "transcript.h"

namespace lumdelta {

namespace compact = lum::compact;

namespace {

// The streams of the patch file's compact entries, decoded: the dictionaries
// of a new one. False with the pass's failure recorded when an entry cannot
// be read (memory, or a crafted entry behind a valid checksum).
bool EarlierStreams(const Image& patchfile, Pass& pass, compact::Dictionaries* out) {
  if (patchfile.length < lum::PatchHeaderSize) return true;
  const uint32_t count = lum::get32(patchfile.bytes + lum::EntryCountOffset);
  compact::Where where;
  const compact::Fault fault =
      compact::ReadDictionaries(compact::ImageReader(patchfile.bytes, patchfile.length), count,
                                uint64_t(lum::MaxFileLength), out, &where);
  if (fault == compact::Fault::None) return true;
  if (fault == compact::Fault::OutOfMemory) return lum::Fail(pass.failure, message::NotEnoughMemory);
  return lum::Fail(pass.failure, message::BadCompactEntry);
}

// The differences, about as long as the new file and mostly zero, take
// most of the compression's time. Up to this size COMPACT compresses them as
// hard as COMPACT DEEP (a few seconds at most); above it, at the normal
// effort, which takes about half the time for 5 to 8 per cent more bytes.
constexpr size_t DeepDifferencesLimit = size_t(16) << 20;

// `deep`: the differences at the deep effort whatever their size.
void Encode(const Sources& sources, Pass& pass, EncodedStream& stream, FILE* out, bool deep) {
  stream.type = compact::CompactEntryType;
  stream.blocks = 0;
  if (sources.index == nullptr && sources.oldfile.length > 0) {
    lum::Fail(pass.failure, message::NotEnoughMemory);
    return;
  }
  compact::Dictionaries dictionaries;
  if (!EarlierStreams(sources.patchfile, pass, &dictionaries)) return;
  bool continues = false;
  for (int s = 0; s < compact::StreamCount; s++) continues |= dictionaries.Size(compact::Stream(s)) > 0;

  CompactStreams raw;
  FindCompactSteps(sources, pass, raw);
  if (pass.Stopped()) return;

  const compact::Effort effort = deep || raw.differences.size() <= DeepDifferencesLimit ? compact::Effort::Deep
                                                                                          : compact::Effort::Normal;
  compact::PayloadHeader header;
  header.codec = uint8_t(compact::Codec::Lzma);
  header.flags = continues ? compact::ContinuesEarlierEntries : 0;
  header.newsize = uint32_t(sources.newfile.length);
  const std::vector<unsigned char>* decoded[compact::StreamCount] = {&raw.control, &raw.differences, &raw.literals};
  std::vector<unsigned char> coded[compact::StreamCount];
  int64_t size = lum::EntryFieldsAfterSize + compact::PayloadHeaderSize;
  for (int s = 0; s < compact::StreamCount; s++) {
    const compact::Stream kind = compact::Stream(s);
    const std::vector<unsigned char>& bytes = *decoded[s];
    if (compact::CompressLong(kind, bytes.data(), bytes.size(), continues ? dictionaries.Data(kind) : nullptr,
                              continues ? dictionaries.Size(kind) : 0, &coded[s], effort,
                              sources.tuning.compactthreads) != compact::Fault::None) {
      lum::Fail(pass.failure, message::NotEnoughMemory);
      return;
    }
    header.streams[s] = compact::StreamSize{uint32_t(bytes.size()), uint32_t(coded[s].size())};
    size += int64_t(coded[s].size());
    if (pass.out->listblocks) transcript::CompactStreamSize(pass, kind, bytes.size(), coded[s].size());
  }
  // Larger than the format allows: the driver refuses it by its size.
  stream.size = size;
  stream.blocks = int32_t(raw.steps);
  if (size > lum::MaxFileLength) return;

  unsigned char head[compact::PayloadHeaderSize];
  compact::PutPayloadHeader(header, head);
  fwrite(head, 1, sizeof head, out);
  for (const std::vector<unsigned char>& bytes : coded) fwrite(bytes.data(), 1, bytes.size(), out);
}

}  // namespace

void EncodeCompact(const Sources& sources, Pass& pass, EncodedStream& stream, FILE* out) {
  Encode(sources, pass, stream, out, false);
}

void EncodeCompactDeep(const Sources& sources, Pass& pass, EncodedStream& stream, FILE* out) {
  Encode(sources, pass, stream, out, true);
}

}  // namespace lumdelta
