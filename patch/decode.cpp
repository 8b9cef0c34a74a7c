#include "decode.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "bigendian.h"
#include "copy.h"
#include "fields.h"
#include "format.h"
#include "frame.h"
#include "messages.h"

namespace lumfix {

namespace {

// Match sources are read by position with pread, which leaves the streams'
// positions alone: a copy out of the patch file needs no seek away from the
// block stream and back. Short copies are served from a read-ahead window, so
// that the many short matches of a stream walking forward through its source
// cost one read request per window rather than one per block.
struct ReadAhead {
  int fd = -1;
  int64_t start = 0;
  size_t filled = 0;
  unsigned char data[32768];
};

// One call's decoding state.
struct Decoding {
  Run& run;
  uint64_t written = 0;  // bytes written to the new file; bounded by newfilelimit
  ReadAhead oldahead, patchahead;
};

// A field, head byte or literal that lies beyond the end of the patch file ends
// the run, so that a crafted block count cannot make the decoder spin on
// zero-filled fields.
bool PatchReadFail(Run& run) { return Fail(run, message::ReadFailedIn, run.patchfilename); }

bool ReadByte(Run& run, uint32_t& v) {
  const int c = getc_unlocked(run.patchfile);
  if (c == EOF) return PatchReadFail(run);
  v = uint32_t(c);
  return true;
}

bool Read16(Run& run, uint32_t& v) {
  uint16_t x;
  if (lum::read2S(&x, run.patchfile) != 1) return PatchReadFail(run);
  v = x;
  return true;
}

bool Read24(Run& run, uint32_t& v) {
  if (lum::read3L(&v, run.patchfile) != 1) return PatchReadFail(run);
  return true;
}

bool Read32(Run& run, uint32_t& v) {
  if (lum::read4L(&v, run.patchfile) != 1) return PatchReadFail(run);
  return true;
}

// Length field behind the head byte. Types 1, 3 and 4: length bits, else a u16,
// else (u16 of 0) a u24. Type 2: six bits, or with bit 6 set the low 14 bits of
// the head byte and the next byte read as a u16.
bool ReadLength(Run& run, uint32_t head, uint32_t& length) {
  if (run.type == 2) {
    if ((head & lum::HeadBit6) == 0) {
      length = head & lum::ShortLengthMax2;
      return true;
    }
    uint32_t low = 0;
    if (!ReadByte(run, low)) return false;
    length = ((head << 8) | low) & lum::MaxBlockLength2;
    return true;
  }
  length = head & lum::ShortLengthMaxOf(int32_t(run.type));
  if (length != 0) return true;
  if (!Read16(run, length)) return false;
  return length != 0 || Read24(run, length);
}

// Position code behind the length field. Sums wrap as signed 32-bit numbers do
// in the format, so they are formed unsigned and read back as two's complement.
bool ReadPosition(Run& run, uint32_t head, int32_t& position) {
  const uint32_t base = run.relativstart;
  uint32_t p = 0, k = 0, r = 0;
  switch (run.type) {
    case 1:
      if (!ReadByte(run, k)) return false;
      if (k <= lum::NearMax1) {
        p = base + k;
      } else if (k == lum::RelativeCode1) {
        if (!Read16(run, r)) return false;
        p = base + r - lum::RelativeBias;
      } else if (!(k == lum::Absolute24Code1 ? Read24(run, p) : Read32(run, p))) {
        return false;
      }
      break;
    case 2:
      // A u16 with bit 15 clear is a relative offset; with bit 15 set the same
      // two bytes begin a u24, and the u24 0xffffff escapes to a u32.
      if (!Read16(run, r)) return false;
      if ((r & (lum::Absolute24Flag2 >> 8)) == 0) {
        p = base + r - lum::RelativeBias;
      } else {
        if (!ReadByte(run, k)) return false;
        r = (r << 8) | k;
        if (r != lum::Absolute24Escape2)
          p = r & ~lum::Absolute24Flag2;
        else if (!Read32(run, p))
          return false;
      }
      break;
    case 3:
      if (!ReadByte(run, k)) return false;
      if (k <= lum::NearMax3) {
        p = base + k;
      } else {
        if (!Read16(run, r)) return false;
        p = base + r - lum::RelativeBias;
      }
      break;
    default:
      if (!ReadByte(run, k)) return false;
      k += (head & lum::HeadBit6) ? lum::CodeBit8 : 0;
      if (k <= lum::NearMax4) {
        p = base + k;
      } else if (k == lum::RelativeCode4) {
        if (!Read16(run, r)) return false;
        p = base + r - lum::RelativeBias;
      } else if (!(k == lum::Absolute24Code4 ? Read24(run, p) : Read32(run, p))) {
        return false;
      }
      break;
  }
  position = static_cast<int32_t>(p);
  return true;
}

bool CountOutput(Decoding& d, uint32_t length) {
  if (d.written + length > d.run.newfilelimit)
    return Fail(d.run, message::NewFileTooLarge, d.run.patchfilename);
  d.written += length;
  return true;
}

bool WriteOut(Run& run, const unsigned char* bytes, uint32_t n) {
  if (fwrite(bytes, 1, n, run.newfile) != n) return Fail(run, message::WriteFailed, run.newfilename);
  return true;
}

// Copies a data block's literal bytes from the patch file's current position.
bool CopyLiteral(Decoding& d, uint32_t length) {
  if (!CountOutput(d, length)) return false;
  switch (lum::CopyThroughBuffer(d.run.patchfile, d.run.newfile, length)) {
    case lum::CopyResult::Done: return true;
    case lum::CopyResult::WriteFailed: return Fail(d.run, message::WriteFailed, d.run.newfilename);
    default: return PatchReadFail(d.run);
  }
}

bool CopyFrom(Decoding& d, FILE* source, const char* name, ReadAhead& ahead, int64_t pos, uint32_t length) {
  if (!CountOutput(d, length)) return false;
  Run& run = d.run;
  const int fd = fileno(source);
  bool seekfailed = false;
  if (length <= sizeof ahead.data / 4) {
    if (ahead.fd != fd || pos < ahead.start || pos + length > ahead.start + int64_t(ahead.filled)) {
      // A whole window only when the copies walk forward through the source;
      // after a jump, little more than the block, so random access stays cheap.
      bool forward = ahead.fd == fd && pos >= ahead.start && pos < ahead.start + int64_t(sizeof ahead.data);
      size_t want = forward ? sizeof ahead.data : std::max<size_t>(length, 512);
      ssize_t got = lum::ReadAt(fd, ahead.data, want, pos, &seekfailed);
      if (got < 0) return Fail(run, seekfailed ? message::SeekFailed : message::ReadFailedIn, name);
      ahead.fd = fd;
      ahead.start = pos;
      ahead.filled = size_t(got);
      if (size_t(got) < length) return Fail(run, message::ReadFailedIn, name);
    }
    return WriteOut(run, ahead.data + (pos - ahead.start), length);
  }
  switch (lum::CopyAtThroughBuffer(source, pos, run.newfile, length)) {
    case lum::CopyResult::Done: return true;
    case lum::CopyResult::SeekFailed: return Fail(run, message::SeekFailed, name);
    case lum::CopyResult::WriteFailed: return Fail(run, message::WriteFailed, run.newfilename);
    default: return Fail(run, message::ReadFailedIn, name);
  }
}

bool CopyMatch(Decoding& d, int32_t p, uint32_t length) {
  Run& run = d.run;
  // The range bound counts the whole patch file as it is now, less the part
  // from this entry's patchsize field on: old size + patch size - patchsize.
  const int64_t bound =
      run.type == 3 ? run.oldfilelength : run.oldfilelength + run.patchfilelength - int64_t(run.patchsize);
  if (p < 0 || p >= bound) return Fail(run, message::PositionOutOfRange, run.patchfilename);
  // The source is chosen by p alone: a block never runs from the old file on
  // into the patch file.
  if (p < run.oldfilelength) return CopyFrom(d, run.oldfile, run.oldfilename, d.oldahead, p, length);
  return CopyFrom(d, run.patchfile, run.patchfilename, d.patchahead, p - run.oldfilelength, length);
}

}  // namespace

bool DecodeBlocks(Run& run) {
  std::unique_ptr<Decoding> d(new (std::nothrow) Decoding{run, 0, {}, {}});
  if (!d) return Fail(run, message::NotEnoughMemory);
  for (uint64_t k = 1; k <= run.blocks; k++) {
    uint32_t head = 0, length = 0;
    if (!ReadByte(run, head) || !ReadLength(run, head, length)) return false;
    if ((head & 0x80) == 0) {
      if (!CopyLiteral(*d, length)) return false;
      continue;
    }
    int32_t p;
    if (!ReadPosition(run, head, p)) return false;
    run.relativstart = uint32_t(p) + length;
    if (!CopyMatch(*d, p, length)) return false;
  }
  // Bytes still in the stream's buffer are written now, so that a full disk is
  // reported as the write error it is.
  if (fflush(run.newfile) != 0) return Fail(run, message::WriteFailed, run.newfilename);
  return true;
}

}  // namespace lumfix
