// The block decoder: rebuilds a new file from one entry's block stream, with
// match blocks copied out of the old file and out of the patch file in front
// of the entry. The coding of the blocks is in common/fields.h.
//
// It sees only what it reads and writes (DecodeJob) and returns what happened
// (DecodeResult); it opens, closes, prints and removes nothing. Which message
// a failure gets and what goes with it is the driver's decision (lumfix.cpp).
#pragma once

#include <cstdint>
#include <cstdio>

#include "format.h"

namespace lumfix {

// The largest new file a block stream may produce; tests lower it.
constexpr uint64_t DefaultNewFileLimit = uint64_t(lum::MaxFileLength);

// The most bytes of match sources a decoding holds in memory (DecodeJob).
constexpr int64_t DefaultImageLimit = int64_t(512) << 20;

// The bytes of an image that one thread reads at a time (DecodeJob).
constexpr int64_t DefaultImagePiece = int64_t(4) << 20;

// Images are read for entries of at most this many source bytes per block
// (DecodeJob).
constexpr int64_t DefaultImageBytesPerBlock = int64_t(16) << 10;

// One entry's decoding. The files are the caller's, open as said.
struct DecodeJob {
  // Positioned at the entry's first block: the block stream is read forward
  // from there. Also a match source, read by position (pread), which leaves
  // the stream's position alone.
  FILE* patchfile = nullptr;
  int64_t patchfilelength = 0;  // bytes that count (an interrupted append's remains do not)
  FILE* oldfile = nullptr;      // the other match source, read by position only
  int64_t oldfilelength = 0;
  // The entry: its block coding (1 to 4), its number of blocks, and its
  // patchsize field, which sets the range of match positions (decode.cpp).
  uint32_t type = 0;
  uint32_t blocks = 0;
  uint32_t patchsize = 0;
  FILE* newfile = nullptr;  // open for writing and empty; gets every block's bytes, flushed at the end
  uint64_t newfilelimit = DefaultNewFileLimit;
  // Old file and patch file together up to this many bytes are read into
  // memory once, so that a copy costs no read; larger ones are read by
  // position, block by block. Tests lower it.
  int64_t imagelimit = DefaultImageLimit;
  // ... and only for an entry of at most this many source bytes per block:
  // fewer, longer blocks cost less read by position than all the sources
  // read into fresh memory first. Tests raise it.
  int64_t imagebytesperblock = DefaultImageBytesPerBlock;
  // Images are read in pieces of this many bytes, on two threads from four
  // pieces on. Tests lower it.
  int64_t imagepiece = DefaultImagePiece;
};

// How a decoding ended.
enum class DecodeStatus {
  Done,                // every block written and flushed
  UnknownBlockCoding,  // the entry's type is not 1 to 4; nothing was read or written
  StreamReadFailed,    // a head byte, field or literal lies beyond the end of the patch file, or reading it failed
  SourceReadFailed,    // a match's bytes could not be read from its source (it ends early, or a read failed)
  SourceSeekFailed,    // a match's source cannot be read by position
  WriteFailed,         // writing the new file failed
  PositionOutOfRange,  // a match position lies outside the old file and the patch file in front of the entry
  NewFileTooLarge,     // the blocks would make the new file longer than newfilelimit
  OutOfMemory,         // no memory for the read-ahead windows
};

// The two places a match copies from.
enum class MatchSource { OldFile, PatchFile };

struct DecodeResult {
  DecodeStatus status = DecodeStatus::Done;
  MatchSource source = MatchSource::OldFile;  // for SourceReadFailed and SourceSeekFailed: which one
};

// Decodes all of `job.blocks` blocks into job.newfile, in order. Moves the
// patch file's stream position along the block stream and the new file's
// along what it writes; reads the sources by position. A field or literal
// beyond the end of the patch file, a position out of range or output beyond
// newfilelimit ends the decoding, so its work is bounded by the patch file's
// size and that limit. When the old file and the patch file together fit
// job.imagelimit and half of what the process can still have, and the entry
// has a block for every job.imagebytesperblock of them, both are read
// into memory first and every match is copied from there (the blocks in
// batches of sixteen, their sources fetched into the cache first); otherwise matches
// go through the calling thread's working buffer (frame.h, which must be
// allocated) and two read-ahead windows of 32 KB. Images of four pieces or
// more are read on two threads. Short blocks' bytes gather in a 64 KB buffer
// of the decoding's own, which goes to the new file's stream whole. The call
// frees what it allocated; a block needs no memory of its own.
DecodeResult DecodeBlocks(const DecodeJob& job);

}  // namespace lumfix
