// Patch file layout shared by both programs.
//
// A patch file is a 12-byte header (magic "LDX2" or "LDX3", total checksum,
// entry count) followed by entries. Each entry is a 24-byte header (patchsize,
// filesize, CRCold, CRCnew, type, blocks) and a block stream in coding `type`
// (1..4), or in an "LDX3" file also a compact payload (type 5, compactformat.h).
// Every multi-byte number is big-endian; see bigendian.h for the only code that
// reads or writes them. Source positions of match blocks number the old file
// first (0 .. old size - 1) and then the whole patch file (old size + offset).
// The fields of the block codings are in fields.h.
#pragma once

#include <cstdint>

#include "fields.h"

namespace lum {

// Magic of the block codings' format; "LDX0" and "LDX1" are older formats.
constexpr unsigned char MagicLDX2[4] = {'L', 'D', 'X', '2'};
// Magic of a file that may also hold compact entries (compactformat.h):
// readers that know only "LDX2" refuse it as a later version.
constexpr unsigned char MagicLDX3[4] = {'L', 'D', 'X', '3'};

constexpr int32_t PatchHeaderSize = 12;  // magic, total checksum, entry count
constexpr int32_t EntryHeaderSize = 24;  // patchsize + the five fields behind it
constexpr int32_t EntryFieldsAfterSize = 20;  // bytes of the entry header counted by patchsize
constexpr int32_t TotalChecksumOffset = 4;
constexpr int32_t EntryCountOffset = 8;

// Files are limited by the format's signed 32-bit sizes.
constexpr int64_t MaxFileLength = 0x7fffffff;

}  // namespace lum
