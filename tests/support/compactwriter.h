// Test helper: compact entries (compactformat.h) from a list of steps, with
// every size and checksum computed, and each part open to change, so that
// tests can state good and hostile entries plainly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "compactcodec.h"
#include "patchwriter.h"

namespace lumtest {

// One step: copy `copy` bytes from the old-file position (with the
// differences that give the new file's bytes), then `literal` bytes of the
// new file as they are, then move the old-file position by `jump`.
struct Step {
  uint64_t copy;
  uint64_t literal;
  int64_t jump;
};

// The three streams, decoded.
struct CompactStreams {
  Bytes streams[lum::compact::StreamCount];
  const Bytes& operator[](int s) const { return streams[s]; }
  Bytes& operator[](int s) { return streams[s]; }
};

// The streams that turn `oldfile` into `newfile` by `steps`; throws when a
// copy leaves the old file or the steps run past the new file.
CompactStreams StepStreams(const Bytes& oldfile, const Bytes& newfile, const std::vector<Step>& steps);

// The control stream of `steps` alone.
Bytes ControlOf(const std::vector<Step>& steps);

// A compact entry's payload before it is put together: its header and coded
// streams. Change any of them to make a hostile entry.
struct CompactParts {
  lum::compact::PayloadHeader header;
  Bytes layout;  // between the header and the streams (predicted differences)
  Bytes coded[lum::compact::StreamCount];
  uint32_t blocks = 0;
};

// Codes `streams` (steps: `blocks`) for a new file of `newsize` bytes, each
// stream with the dictionary `dictionary` of the same stream when given
// (and the flag set).
CompactParts CodeStreams(const CompactStreams& streams, uint32_t blocks, uint32_t newsize,
                         const CompactStreams* dictionary = nullptr);

// The entry of type 5 that `parts` make; patchsize follows from the coded
// streams as they are (the header's coded sizes are not recomputed).
Entry CompactEntry(const Bytes& oldfile, const Bytes& newfile, const CompactParts& parts);

// The header's sizes set from the coded streams and the layout as they are.
void FitSizes(CompactParts& parts);

// BuildPatchFile with the magic "LDX3".
Bytes BuildCompactPatchFile(const std::vector<Entry>& entries);

}  // namespace lumtest
