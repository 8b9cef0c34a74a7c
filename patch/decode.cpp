#include "decode.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "bigendian.h"
#include "copy.h"
#include "fields.h"
#include "format.h"
#include "frame.h"
#include "lumfix.h"

namespace lumfix {

uint64_t newfilelimit = DefaultNewFileLimit;

namespace {

// Bytes written to the new file in this pass; bounded by the format's limit.
uint64_t written;

[[noreturn]] void Fail(const char* format, const char* name) {
  printf(format, name);
  CloseAndExit("");
}

// A field, head byte or literal that lies beyond the end of the patch file ends
// the run, so that a crafted block count cannot make the decoder spin on
// zero-filled fields.
[[noreturn]] void PatchReadFail() { Fail("Error while reading %s\n", patchfilename); }

uint32_t ReadByte() {
  int c = getc_unlocked(patchfile);
  if (c == EOF) PatchReadFail();
  return uint32_t(c);
}

uint32_t Read16() {
  uint16_t v;
  if (lum::read2S(&v, patchfile) != 1) PatchReadFail();
  return v;
}

uint32_t Read24() {
  uint32_t v;
  if (lum::read3L(&v, patchfile) != 1) PatchReadFail();
  return v;
}

uint32_t Read32() {
  uint32_t v;
  if (lum::read4L(&v, patchfile) != 1) PatchReadFail();
  return v;
}

// Length field behind the head byte. Types 1, 3 and 4: length bits, else a u16,
// else (u16 of 0) a u24. Type 2: six bits, or with bit 6 set the low 14 bits of
// the head byte and the next byte read as a u16.
uint32_t ReadLength(uint32_t head) {
  if (type == 2) {
    if ((head & lum::HeadBit6) == 0) return head & lum::ShortLengthMax2;
    return ((head << 8) | ReadByte()) & lum::MaxBlockLength2;
  }
  uint32_t bits = head & lum::ShortLengthMaxOf(int32_t(type));
  if (bits != 0) return bits;
  uint32_t v = Read16();
  return v != 0 ? v : Read24();
}

// Position code behind the length field. Sums wrap as signed 32-bit numbers do
// in the format, so they are formed unsigned and read back as two's complement.
int32_t ReadPosition(uint32_t head) {
  const uint32_t base = relativstart;
  uint32_t p;
  switch (type) {
    case 1: {
      uint32_t k = ReadByte();
      if (k <= lum::NearMax1) p = base + k;
      else if (k == lum::RelativeCode1) p = base + Read16() - lum::RelativeBias;
      else if (k == lum::Absolute24Code1) p = Read24();
      else p = Read32();
      break;
    }
    case 2: {
      // A u16 with bit 15 clear is a relative offset; with bit 15 set the same
      // two bytes begin a u24, and the u24 0xffffff escapes to a u32.
      uint32_t r = Read16();
      if ((r & (lum::Absolute24Flag2 >> 8)) == 0) {
        p = base + r - lum::RelativeBias;
      } else {
        r = (r << 8) | ReadByte();
        p = r == lum::Absolute24Escape2 ? Read32() : (r & ~lum::Absolute24Flag2);
      }
      break;
    }
    case 3: {
      uint32_t k = ReadByte();
      p = k <= lum::NearMax3 ? base + k : base + Read16() - lum::RelativeBias;
      break;
    }
    default: {
      uint32_t k = ReadByte() + ((head & lum::HeadBit6) ? lum::CodeBit8 : 0);
      if (k <= lum::NearMax4) p = base + k;
      else if (k == lum::RelativeCode4) p = base + Read16() - lum::RelativeBias;
      else if (k == lum::Absolute24Code4) p = Read24();
      else p = Read32();
      break;
    }
  }
  return static_cast<int32_t>(p);
}

void CountOutput(uint32_t length) {
  if (written + length > newfilelimit) Fail("Bad patchfile %s (new file too large)\n", patchfilename);
  written += length;
}

void WriteOut(const unsigned char* bytes, uint32_t n) {
  if (fwrite(bytes, 1, n, newfile) != n) Fail("Error while writing %s\n", newfilename);
}

// Copies a data block's literal bytes from the patch file's current position.
void CopyLiteral(uint32_t length) {
  CountOutput(length);
  switch (lum::CopyThroughBuffer(patchfile, newfile, length)) {
    case lum::CopyResult::Done: return;
    case lum::CopyResult::WriteFailed: Fail("Error while writing %s\n", newfilename);
    default: PatchReadFail();
  }
}

// Match sources are read by position with pread, which leaves the streams'
// positions alone: a copy out of the patch file needs no seek away from the
// block stream and back. Short copies are served from a read-ahead window, so
// that the many short matches of a stream walking forward through its source
// cost one read request per window rather than one per block.
struct ReadAhead {
  int fd;
  int64_t start;
  size_t filled;
  unsigned char data[32768];
};
ReadAhead oldahead, patchahead;

void CopyFrom(FILE* source, const char* name, ReadAhead& ahead, int64_t pos, uint32_t length) {
  CountOutput(length);
  const int fd = fileno(source);
  bool seekfailed = false;
  if (length <= sizeof ahead.data / 4) {
    if (ahead.fd != fd || pos < ahead.start || pos + length > ahead.start + int64_t(ahead.filled)) {
      // A whole window only when the copies walk forward through the source;
      // after a jump, little more than the block, so random access stays cheap.
      bool forward = ahead.fd == fd && pos >= ahead.start && pos < ahead.start + int64_t(sizeof ahead.data);
      size_t want = forward ? sizeof ahead.data : std::max<size_t>(length, 512);
      ssize_t got = lum::ReadAt(fd, ahead.data, want, pos, &seekfailed);
      if (got < 0) Fail(seekfailed ? "Seek error in %s\n" : "Error while reading %s\n", name);
      ahead.fd = fd;
      ahead.start = pos;
      ahead.filled = size_t(got);
      if (size_t(got) < length) Fail("Error while reading %s\n", name);
    }
    WriteOut(ahead.data + (pos - ahead.start), length);
    return;
  }
  switch (lum::CopyAtThroughBuffer(source, pos, newfile, length)) {
    case lum::CopyResult::Done: return;
    case lum::CopyResult::SeekFailed: Fail("Seek error in %s\n", name);
    case lum::CopyResult::WriteFailed: Fail("Error while writing %s\n", newfilename);
    default: Fail("Error while reading %s\n", name);
  }
}

void CopyMatch(int32_t p, uint32_t length) {
  // The range bound counts the whole patch file as it is now, less the part
  // from this entry's patchsize field on: old size + patch size - patchsize.
  int64_t bound = type == 3 ? oldfilelength : oldfilelength + patchfilelength - int64_t(patchsize);
  if (p < 0 || p >= bound) Fail("Bad patchfile %s (position out of range)\n", patchfilename);
  // The source is chosen by p alone: a block never runs from the old file on
  // into the patch file.
  if (p < oldfilelength)
    CopyFrom(oldfile, oldfilelabel, oldahead, p, length);
  else
    CopyFrom(patchfile, patchfilename, patchahead, p - oldfilelength, length);
}

}  // namespace

void DecodeBlocks() {
  written = 0;
  oldahead.fd = patchahead.fd = -1;  // files change between passes
  for (uint64_t k = 1; k <= blocks; k++) {
    uint32_t head = ReadByte();
    uint32_t length = ReadLength(head);
    if ((head & 0x80) == 0) {
      CopyLiteral(length);
      continue;
    }
    int32_t p = ReadPosition(head);
    relativstart = uint32_t(p) + length;
    CopyMatch(p, length);
  }
  // Bytes still in the stream's buffer are written now, so that a full disk is
  // reported as the write error it is.
  if (fflush(newfile) != 0) Fail("Error while writing %s\n", newfilename);
}

}  // namespace lumfix
