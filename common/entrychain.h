// Reading a patch file's header and its entry chain: the one reader that both
// programs and the tests use.
//
// The header is 12 bytes: magic, total checksum (of offset 8 to the end),
// entry count. Entry 1 starts at offset 12, and entry k + 1 starts 4 +
// patchsize bytes behind the start of entry k, patchsize being the first field
// of entry k's 24-byte header. There is no index: entries are found only by
// walking this chain.
//
// The readers report what they find and whether the bytes asked for are
// there; what a short or odd chain means is each program's own decision
// (lumdelta refuses a chain that does not end exactly at the end of the file,
// lumfix walks on while it can read the entry it looks at). The one rule both
// share is the shape of a file that an interrupted append left behind
// (InterruptedAppendEnd).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace lum {

struct PatchHeader {
  unsigned char magic[4];
  uint32_t checksum;    // total checksum
  uint32_t entrycount;
};

struct EntryHeader {
  uint32_t patchsize;  // bytes of the entry behind this field: 20 + the block stream
  uint32_t filesize;   // filesize and CRCold name the old file the entry is for
  uint32_t CRCold;
  uint32_t CRCnew;
  uint32_t type;  // block coding, 1 to 4 in a good file
  uint32_t blocks;
};

// The header from the first `length` bytes of a patch file image. Bytes at or
// beyond `length` read as 0, as the stream field readers store bytes missing
// at the end of a file. Returns how many header bytes there are:
// min(length, 12).
size_t GetPatchHeader(const unsigned char* image, int64_t length, PatchHeader* header);

// The same from the start of a stream, with one read request; returns the
// header bytes read. Leaves the stream where the total checksum begins: at
// offset 8, or at the end of a shorter file.
size_t ReadPatchHeader(FILE* file, PatchHeader* header);

// Where the readers below take the bytes of a patch file from: an image in
// memory, or an open file read by position (pread; a stream on the same file
// keeps its position). A file is read into the working buffer a buffer's worth
// at a time, so that walking a chain of many small entries costs one read
// request per buffer, not one per entry; nothing else may use the working
// buffer while a walk goes on (begin a new PatchBytes after it has).
struct PatchBytes {
  const unsigned char* image;  // the file in memory, or nullptr: read `fd`
  int fd;
  int64_t length;        // the bytes that count: nothing at or behind this offset is read
  int64_t windowstart;   // file offset of the working buffer's first byte
  int64_t windowfilled;  // bytes of the file held in the working buffer from there
  bool failed;           // a read failed; stays set
};
PatchBytes ImageBytes(const unsigned char* image, int64_t length);
PatchBytes FileBytes(int fd, int64_t length);

// The `need` bytes at `offset` (need at most 12, which the smallest working
// buffer holds): their address in the image or in the working buffer, valid
// until the next read through `bytes`. nullptr when they do not lie wholly in
// front of `length`, or when reading them fails (then `failed` is set).
const unsigned char* PatchBytesAt(PatchBytes& bytes, int64_t offset, uint32_t need);

// A walk along the entry chain, from entry 1 to entry `count`.
struct EntryChain {
  uint32_t count;   // entries the header announces
  uint32_t number;  // the current entry, 1 .. count; 0 once the walk is over (at once when count is 0)
  int64_t entry;    // offset of the current entry's patchsize field; behind the last entry once the walk is over
};
EntryChain FirstEntry(uint32_t count);
// On to the entry behind the current one, whose patchsize is given.
void NextEntry(EntryChain& chain, uint32_t patchsize);

// The entry header at `entry`: its first three fields (patchsize, filesize,
// CRCold; 12 bytes), or with `whole` all six (24 bytes, read as two pieces of
// 12). False when they do not lie wholly in front of `bytes.length`, or when a
// read fails (`bytes.failed`).
bool ReadEntryHeader(PatchBytes& bytes, int64_t entry, bool whole, EntryHeader* header);

// True when the entry is for an old file of `oldlength` bytes with checksum
// `oldcrc`. A patch file holds at most one entry for an old file.
bool IsEntryFor(const EntryHeader& header, int64_t oldlength, uint32_t oldcrc);

// True when the entry at `entry` is at least its header long and lies wholly
// in front of `length`: the chain goes on behind it, inside the file.
bool IsWholeEntry(int64_t entry, uint32_t patchsize, int64_t length);

// What the caller knows of the total checksum over the whole file.
enum class TotalChecksum {
  Unchecked,  // nothing: InterruptedAppendEnd checks it
  Wrong,      // it does not match the header's
};

// What lumdelta leaves when it is stopped where no handler runs (SIGKILL,
// power loss) after it began to append: the header as it was, in front of the
// old entries and the remains of the new one. That is a header with the magic
// "LDX2" or "LDX3" whose chain of whole entries ends before the end of the file, and
// whose total checksum does not match the bytes from offset 8 to the end of
// the file but matches those to the chain's end. (A file whose total checksum
// covers all its bytes is whole as it is, whatever its chain.) Returns that
// end, where the remains begin; -1 when the file is anything else, or when a
// read fails (`bytes.failed`). A file is checksummed through the working
// buffer, which must be allocated; an image needs no buffer.
int64_t InterruptedAppendEnd(PatchBytes& bytes, TotalChecksum total);

}  // namespace lum
