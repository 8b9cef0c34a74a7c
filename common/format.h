// Patch file layout shared by both programs.
//
// A patch file is a 12-byte header (magic "LDX2" or "LDX3", total checksum,
// entry count) followed by entries. Each entry is a 24-byte header
// (patchsize, filesize, CRCold, CRCnew, type, blocks) and a block stream in
// coding `type` (1..4), or a compact entry (type 5, compactformat.h).
// Every multi-byte number is big-endian; see bigendian.h for the only code that
// reads or writes them. Source positions of match blocks number the old file
// first (0 .. old size - 1) and then the whole patch file (old size + offset).
// The fields of the block codings are in fields.h.
#pragma once

#include <cstdint>

#include "fields.h"

namespace lum {

// The magic of a patch file of block streams only, and of one that may also
// hold compact entries (type 5), which readers of "LDX2" alone cannot read:
// the later digit makes them stop instead. "LDX0" and "LDX1" are older
// formats, read by neither program.
constexpr unsigned char MagicLDX2[4] = {'L', 'D', 'X', '2'};
constexpr unsigned char MagicLDX3[4] = {'L', 'D', 'X', '3'};

// The file format that a magic names.
enum class Format { NotAPatchFile, Unknown, LDX2, LDX3 };
inline Format FormatOf(const unsigned char magic[4]) {
  if (magic[0] != 'L' || magic[1] != 'D' || magic[2] != 'X') return Format::NotAPatchFile;
  if (magic[3] == '2') return Format::LDX2;
  if (magic[3] == '3') return Format::LDX3;
  return Format::Unknown;
}

constexpr int32_t PatchHeaderSize = 12;  // magic, total checksum, entry count
constexpr int32_t EntryHeaderSize = 24;  // patchsize + the five fields behind it
constexpr int32_t EntryFieldsAfterSize = 20;  // bytes of the entry header counted by patchsize
constexpr int32_t TotalChecksumOffset = 4;
constexpr int32_t EntryCountOffset = 8;

// Files are limited by the format's signed 32-bit sizes.
constexpr int64_t MaxFileLength = 0x7fffffff;

}  // namespace lum
