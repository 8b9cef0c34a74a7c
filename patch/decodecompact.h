// The compact decoder: rebuilds a new file from one compact entry (its bytes
// are in codec/compactformat.h): steps that copy from the old file with a
// difference added, and literal bytes, from three streams decoded side by
// side.
//
// Like DecodeBlocks it sees only its job and returns what happened; it opens,
// closes, prints and removes nothing, and the driver picks the message.
#pragma once

#include <cstdint>
#include <cstdio>

#include "decode.h"

namespace lumfix {

struct CompactJob {
  int patchfd = -1;             // the patch file, read by position only
  int64_t patchfilelength = 0;  // bytes that count (an interrupted append's remains do not)
  int64_t entry = 0;            // offset of the entry's patchsize field
  uint32_t number = 0;          // the entry's number in the chain: the ones in front of it make its dictionaries
  uint32_t patchsize = 0;
  uint32_t blocks = 0;          // the number of steps
  FILE* oldfile = nullptr;      // read by position only
  int64_t oldfilelength = 0;
  FILE* newfile = nullptr;      // open for writing and empty; flushed at the end
  uint64_t newfilelimit = DefaultNewFileLimit;
};

enum class CompactStatus {
  Done,
  EntryBeyondFile,    // the entry does not lie wholly in the patch file
  BadEntryHeader,     // no room for the payload header, or reserved bits or bytes set
  UnknownCodec,       // a codec this reader does not know
  SizesDisagree,      // the declared sizes do not fit each other, patchsize or the step count
  NewFileTooLarge,    // the declared new file is larger than newfilelimit
  CorruptStream,      // a stream's coded bytes are no valid stream
  StreamTooShort,     // a stream ends before its declared decoded size
  StreamTooLong,      // a stream holds more than its declared decoded size
  StreamTruncated,    // a stream's coded bytes end before it does
  BytesBehindStream,  // coded bytes are left behind a stream's end
  StepsDisagree,      // the steps do not use the streams exactly, or a step produces nothing
  PositionOutOfRange, // a copy reaches outside the old file
  PatchReadFailed,    // reading the patch file failed
  OldFileReadFailed,  // the old file's bytes could not be read (it ends early, or a read failed)
  OldFileSeekFailed,  // the old file cannot be read by position
  WriteFailed,        // writing the new file failed
  OutOfMemory,
};

struct CompactResult {
  CompactStatus status = CompactStatus::Done;
  // For the faults of streams and headers: met in an earlier entry, while
  // making this one's dictionaries.
  bool earlier = false;
};

// Decodes the entry into job.newfile. Every size is checked against the entry
// and newfilelimit before anything is allocated; every step against the old
// file and the streams before it is written. Memory: each stream's LZMA
// dictionary (its decoded size, with the dictionary bytes when the entry
// continues earlier ones; at most 64 MB each), and about 700 KB of buffers;
// while the dictionaries are made, DictionaryLimit bytes per stream more. The
// old file is read by position through a 256 KB window, never whole.
CompactResult DecodeCompact(const CompactJob& job);

}  // namespace lumfix
