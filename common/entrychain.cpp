/*
 * Walks the entries of a patch file, held in memory or read by position, and finds where an
 * interrupted append began. Header and entry readers get their bytes from PatchBytesAt, which
 * serves a file out of a window in the working buffer. The caller drives the walk: FirstEntry,
 * then ReadEntryHeader and NextEntry in turn until the number is 0. Checksumming a file overwrites
 * that same buffer, so it gives up the window first.
 */
#include "entrychain.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "bigendian.h"
#include "crc.h"
#include "format.h"
#include "frame.h"

namespace lum {

namespace {

// Reads `count` bytes at `offset` of `fd` into `out`, through interruptions.
bool ReadAt(int fd, unsigned char* out, int64_t count, int64_t offset) {
  // The end of the file before count is a failure too, so success means that out is filled.
  int64_t got = 0;
  while (got < count) {
    const ssize_t n = pread(fd, out + got, size_t(count - got), off_t(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += n;
  }
  return true;
}

// Feeds the bytes from `from` to `to` into the checksum register `*reg`
// (CrcUpdate's form); false when a read fails. A file is read through the
// working buffer, which ends the window held there.
bool FeedChecksum(PatchBytes& bytes, int64_t from, int64_t to, uint32_t* reg) {
  if (bytes.image != nullptr) {
    *reg = CrcUpdate(*reg, bytes.image + from, size_t(to - from));
    return true;
  }
  // With nothing held, the next PatchBytesAt reads anew instead of taking checksummed bytes for
  // the old window.
  bytes.windowfilled = 0;
  for (int64_t at = from; at < to;) {
    const int64_t n = std::min<int64_t>(bufsize, to - at);
    if (!ReadAt(bytes.fd, buffer, n, at)) {
      bytes.failed = true;
      return false;
    }
    *reg = CrcUpdate(*reg, buffer, size_t(n));
    at += n;
  }
  return true;
}

}  // namespace

size_t GetPatchHeader(const unsigned char* image, int64_t length, PatchHeader* header) {
  unsigned char bytes[PatchHeaderSize] = {};
  // A negative length counts as 0, and image is then not touched.
  const size_t got = size_t(std::clamp<int64_t>(length, 0, PatchHeaderSize));
  if (got > 0) memcpy(bytes, image, got);
  memcpy(header->magic, bytes, 4);
  header->checksum = get32(bytes + TotalChecksumOffset);
  header->entrycount = get32(bytes + EntryCountOffset);
  return got;
}

size_t ReadPatchHeader(FILE* file, PatchHeader* header) {
  unsigned char bytes[PatchHeaderSize] = {};
  size_t got = 0;
  if (fseeko(file, 0, SEEK_SET) == 0) got = fread(bytes, 1, sizeof bytes, file);
  GetPatchHeader(bytes, int64_t(got), header);
  (void)fseeko(file, off_t(std::min<size_t>(got, EntryCountOffset)), SEEK_SET);
  return got;
}

PatchBytes ImageBytes(const unsigned char* image, int64_t length) {
  return PatchBytes{image, -1, length, 0, 0, false};
}

PatchBytes FileBytes(int fd, int64_t length) { return PatchBytes{nullptr, fd, length, 0, 0, false}; }

const unsigned char* PatchBytesAt(PatchBytes& bytes, int64_t offset, uint32_t need) {
  assert(need <= 12);
  if (bytes.failed || offset < 0 || offset + need > bytes.length) return nullptr;
  if (bytes.image != nullptr) return bytes.image + offset;
  // Bytes that straddle the window's end count as not held. With a window of 4096 bytes from 0, 12
  // bytes at 4090 would end at 4102, so the window is refilled from 4090.
  if (offset < bytes.windowstart || offset + need > bytes.windowstart + bytes.windowfilled) {
    const int64_t want = std::min<int64_t>(bufsize, bytes.length - offset);
    if (!ReadAt(bytes.fd, buffer, want, offset)) {
      bytes.failed = true;
      bytes.windowfilled = 0;
      return nullptr;
    }
    bytes.windowstart = offset;
    bytes.windowfilled = want;
  }
  return buffer + (offset - bytes.windowstart);
}

EntryChain FirstEntry(uint32_t count) { return EntryChain{count, count > 0 ? 1u : 0u, PatchHeaderSize}; }

void NextEntry(EntryChain& chain, uint32_t patchsize) {
  // The 4 is the patchsize field, which patchsize does not count: an entry at 12 with patchsize
  // 120 is followed by one at 136.
  chain.entry += 4 + int64_t(patchsize);
  chain.number = chain.number == chain.count ? 0 : chain.number + 1;
}

bool ReadEntryHeader(PatchBytes& bytes, int64_t entry, bool whole, EntryHeader* header) {
  const unsigned char* fields = PatchBytesAt(bytes, entry, 12);
  if (fields == nullptr) return false;
  // The first fields are copied out before the second PatchBytesAt, which may refill the buffer
  // they point into.
  header->patchsize = get32(fields);
  header->filesize = get32(fields + 4);
  header->CRCold = get32(fields + 8);
  if (!whole) return true;
  fields = PatchBytesAt(bytes, entry + 12, 12);
  if (fields == nullptr) return false;
  header->CRCnew = get32(fields);
  header->type = get32(fields + 4);
  header->blocks = get32(fields + 8);
  return true;
}

bool IsEntryFor(const EntryHeader& header, int64_t oldlength, uint32_t oldcrc) {
  return header.CRCold == oldcrc && int64_t(header.filesize) == oldlength;
}

bool IsWholeEntry(int64_t entry, uint32_t patchsize, int64_t length) {
  // The sum is taken in 64 bits, so a patchsize near 4 GiB cannot wrap round and seem to fit.
  return patchsize >= uint32_t(EntryFieldsAfterSize) && entry + 4 + int64_t(patchsize) <= length;
}

int64_t InterruptedAppendEnd(PatchBytes& bytes, TotalChecksum total) {
  const unsigned char* start = PatchBytesAt(bytes, 0, PatchHeaderSize);
  if (start == nullptr) return -1;
  // The header is copied out because the walk below may overwrite the buffer behind start.
  PatchHeader header;
  GetPatchHeader(start, PatchHeaderSize, &header);
  if (memcmp(header.magic, MagicLDX2, 4) != 0 && memcmp(header.magic, MagicLDX3, 4) != 0) return -1;
  // Every entry is at least its header and lies wholly in the file, so the
  // walk moves forward and ends within the count and the file's size.
  EntryChain chain = FirstEntry(header.entrycount);
  while (chain.number != 0) {
    EntryHeader entry;
    if (!ReadEntryHeader(bytes, chain.entry, false, &entry) ||
        !IsWholeEntry(chain.entry, entry.patchsize, bytes.length))
      return -1;
    NextEntry(chain, entry.patchsize);
  }
  if (chain.entry >= bytes.length) return -1;
  // The register stays unfinished between the two calls: CrcFinish returns a value and leaves reg
  // alone, so the second call goes on from the chain's end without reading the entries again.
  uint32_t reg = 0;
  if (!FeedChecksum(bytes, EntryCountOffset, chain.entry, &reg) || CrcFinish(reg) != header.checksum) return -1;
  // Bytes behind the chain that the checksum covers too are no remains: the
  // file was written whole like that.
  if (total == TotalChecksum::Unchecked &&
      (!FeedChecksum(bytes, chain.entry, bytes.length, &reg) || CrcFinish(reg) == header.checksum))
    return -1;
  return chain.entry;
}

}  // namespace lum
