// The compact coding of an entry: the one statement of its bytes.
//
// A compact entry describes the new file as steps over the old file. Each
// step copies `copy` bytes from the old file, adding to each a difference
// byte (new = old + difference, modulo 256), then appends `literal` bytes as
// they are, then moves the old-file position by `jump` (signed). The old-file
// position starts at 0 and moves forward by every copy. Copies come from the
// old file only, never from the patch file.
//
// Behind the entry's 20 header bytes after patchsize (its `type` is
// CompactEntryType, its `blocks` the number of steps), the payload is:
//
//   offset  size  field
//   0       1     codec (Codec): how every stream is compressed, and what
//                 the differences are taken against
//   1       1     flags: bit 0 (ContinuesEarlierEntries) set when each
//                 stream's dictionary is the same stream of the patch file's
//                 earlier compact entries (see below); other bits 0
//   2       2     0; with Codec::LzmaPredicted the layout's size in bytes
//   4       4     the new file's size
//   8       8     control stream: decoded size, coded size (u32 each)
//   16      8     difference stream: decoded size, coded size
//   24      8     literal stream: decoded size, coded size
//   32            with Codec::LzmaPredicted, the layout (see below); then
//                 the coded control, difference and literal streams, in
//                 that order, with nothing between or behind them
//
// All numbers are big-endian (bigendian.h). patchsize is therefore 20 +
// PayloadHeaderSize + the layout's size + the three coded sizes.
//
// The control stream holds, for each step, three variable-length numbers:
// copy, literal, and jump in zigzag form (0, -1, 1, -2, ... as 0, 1, 2, 3,
// ...). A variable-length number is written seven bits at a time, lowest
// first, with bit 7 set on every byte but the last; at most 10 bytes.
// The difference stream holds the copies' difference bytes in order, the
// literal stream the literal bytes in order. A valid entry's steps produce
// exactly the new file's size, use exactly the three decoded sizes, and
// every step produces at least one byte (so a new file of n bytes has at
// most n steps; a first copy from elsewhere than position 0 comes behind a
// step of one literal byte, or of a one-byte copy from 0 with its
// difference); a copy of at least one byte lies wholly inside the old file.
// Between steps the position may stand anywhere a signed 64-bit number
// reaches; a jump that would leave that range is invalid.
//
// Each coded stream is one whole LZMA2 stream, its end marker included, and
// nothing else: its coded size is at least 1 (an empty stream is the single
// byte 0), it decodes to exactly its decoded size, and its end marker is its
// last coded byte.
//
// Predicted differences (Codec::LzmaPredicted): a copied byte is
// predicted + difference instead of old + difference. The predicted bytes are
// the old file's, except that every reference of the old file's executables
// that a copy takes whole is re-encoded for where its target went
// (codec/prediction.h, Predictor): the references are those FindReferences
// finds (codec/references.h, over the images of codec/elf.h), a target goes
// as the copies take it (PositionMap, from the steps' copies in step order),
// and the new images' starts and loads are the layout's. What those find and
// how they map is part of this codec: a change to it is a new codec.
//
// The layout (codec/prediction.h, PutLayout) is a sequence of
// variable-length numbers, differences in zigzag form: the number of images
// it describes (at most the old file's images, in their order); per image
// 0 (as the old one) or 1, then its start minus the old image's, its number
// of loads, and per load its address, file offset, file size and memory size
// each minus the old image's load of the same index (0 where that has none),
// then its number of zero pieces and per piece its first address minus the
// piece before's (the first: minus 0; more than 0 after the first) and its
// shift minus the piece before's (the first: minus 0). The layout ends with
// the last image described.
//
// Dictionaries: when bit 0 of flags is set, stream s of this entry is coded
// with a preset dictionary, the last DictionaryLimit bytes (or all, when
// fewer) of the concatenation, in chain order, of stream s as decoded from
// every earlier entry of the patch file whose type is CompactEntryType. An
// entry for a second old version of the same new file then costs little:
// its literals and differences mostly repeat the first one's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lum::compact {

// The entry type of a compact entry (block codings are 1 to 4).
constexpr uint32_t CompactEntryType = 5;

enum class Codec : uint8_t {
  // LZMA2 without container (liblzma's raw coder), fixed settings; the
  // dictionary size of a stream is DictionarySize(preset dictionary bytes,
  // decoded size).
  Lzma = 1,
  // The same streams, with differences against the predicted bytes and the
  // layout in front of the streams (see above).
  LzmaPredicted = 2,
};

// The bytes between the payload header and the streams.
constexpr uint32_t LayoutSize(uint8_t codec, uint16_t reserved) {
  return codec == uint8_t(Codec::LzmaPredicted) ? reserved : 0;
}

constexpr uint8_t ContinuesEarlierEntries = 1;
constexpr int32_t PayloadHeaderSize = 32;

enum Stream { Control = 0, Differences = 1, Literals = 2 };
constexpr int StreamCount = 3;

constexpr uint32_t DictionaryLimit = 32u << 20;

// The LZMA2 dictionary that a stream is coded with and decoded with.
constexpr uint32_t DictionarySize(uint64_t presetbytes, uint64_t decodedbytes) {
  const uint64_t want = presetbytes + decodedbytes;
  constexpr uint64_t least = 4096, most = uint64_t(DictionaryLimit) * 2;
  return uint32_t(want < least ? least : want > most ? most : want);
}

// The longest variable-length number, and the most control bytes a step
// can take.
constexpr int VarintMaxBytes = 10;
constexpr int StepMaxBytes = 3 * VarintMaxBytes;

// Writes v at p (which has room for VarintMaxBytes) and returns the bytes
// written.
inline int PutVarint(unsigned char* p, uint64_t v) {
  int n = 0;
  while (v >= 0x80) {
    p[n++] = static_cast<unsigned char>(v | 0x80);
    v >>= 7;
  }
  p[n++] = static_cast<unsigned char>(v);
  return n;
}

// Reads a number from [p, end) into *v; returns the bytes read, or 0 when
// the bytes end first or the number runs past VarintMaxBytes or 64 bits.
inline int GetVarint(const unsigned char* p, const unsigned char* end, uint64_t* v) {
  uint64_t value = 0;
  for (int n = 0; n < VarintMaxBytes && p + n < end; ++n) {
    const uint64_t byte = p[n];
    if (n == VarintMaxBytes - 1 && byte > 1) return 0;
    value |= (byte & 0x7f) << (7 * n);
    if ((byte & 0x80) == 0) {
      *v = value;
      return n + 1;
    }
  }
  return 0;
}

inline uint64_t ZigZag(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }
inline int64_t UnZigZag(uint64_t v) { return int64_t(v >> 1) ^ -int64_t(v & 1); }

}  // namespace lum::compact
