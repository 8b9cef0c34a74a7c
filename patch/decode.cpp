#include "decode.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "bigendian.h"
#include "copy.h"
#include "fields.h"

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
  explicit Decoding(const DecodeJob& what) : job(what) {}

  const DecodeJob job;
  // What near and relative codes count from (fields.h): 0 at the start of the
  // stream, then the source position just behind the last match block's bytes.
  uint32_t relativebase = 0;
  uint64_t written = 0;  // bytes written to the new file; bounded by newfilelimit
  DecodeResult result;   // set by the step that fails
  ReadAhead oldahead, patchahead;
};

// Ends the decoding with `status`; always false, for `return Stop(...)`.
bool Stop(Decoding& d, DecodeStatus status, MatchSource source = MatchSource::OldFile) {
  d.result = DecodeResult{status, source};
  return false;
}

// A field, head byte or literal that lies beyond the end of the patch file ends
// the decoding, so that a crafted block count cannot make it spin on
// zero-filled fields.
bool ReadByte(Decoding& d, uint32_t& v) {
  const int c = getc_unlocked(d.job.patchfile);
  if (c == EOF) return Stop(d, DecodeStatus::StreamReadFailed);
  v = uint32_t(c);
  return true;
}

bool Read16(Decoding& d, uint32_t& v) {
  uint16_t x;
  if (lum::read2S(&x, d.job.patchfile) != 1) return Stop(d, DecodeStatus::StreamReadFailed);
  v = x;
  return true;
}

bool Read24(Decoding& d, uint32_t& v) {
  if (lum::read3L(&v, d.job.patchfile) != 1) return Stop(d, DecodeStatus::StreamReadFailed);
  return true;
}

bool Read32(Decoding& d, uint32_t& v) {
  if (lum::read4L(&v, d.job.patchfile) != 1) return Stop(d, DecodeStatus::StreamReadFailed);
  return true;
}

// The length field that begins in the head byte (fields.h).
bool ReadLength(Decoding& d, uint32_t head, uint32_t& length) {
  const uint32_t type = d.job.type;
  if (type == 2) {
    if ((head & lum::HeadBit6) == 0) {
      length = head & lum::ShortLengthMax2;
      return true;
    }
    uint32_t low = 0;
    if (!ReadByte(d, low)) return false;
    length = ((head << 8) | low) & lum::MaxBlockLength2;
    return true;
  }
  length = head & lum::ShortLengthMaxOf(int32_t(type));
  if (length != 0) return true;
  if (!Read16(d, length)) return false;
  return length != 0 || Read24(d, length);
}

// The position code behind a match block's length field (fields.h). Sums wrap
// as signed 32-bit numbers do in the format, so they are formed unsigned and
// read back as two's complement.
bool ReadPosition(Decoding& d, uint32_t head, int32_t& position) {
  const uint32_t base = d.relativebase;
  uint32_t p = 0, k = 0, r = 0;
  switch (d.job.type) {
    case 1:
      if (!ReadByte(d, k)) return false;
      if (k <= lum::NearMax1) {
        p = base + k;
      } else if (k == lum::RelativeCode1) {
        if (!Read16(d, r)) return false;
        p = base + r - lum::RelativeBias;
      } else if (!(k == lum::Absolute24Code1 ? Read24(d, p) : Read32(d, p))) {
        return false;
      }
      break;
    case 2:
      // Bit 15 of the first two bytes tells a relative offset from a u24.
      if (!Read16(d, r)) return false;
      if ((r & (lum::Absolute24Flag2 >> 8)) == 0) {
        p = base + r - lum::RelativeBias;
      } else {
        if (!ReadByte(d, k)) return false;
        r = (r << 8) | k;
        if (r != lum::Absolute24Escape2)
          p = r & ~lum::Absolute24Flag2;
        else if (!Read32(d, p))
          return false;
      }
      break;
    case 3:
      if (!ReadByte(d, k)) return false;
      if (k <= lum::NearMax3) {
        p = base + k;
      } else {
        if (!Read16(d, r)) return false;
        p = base + r - lum::RelativeBias;
      }
      break;
    default:
      if (!ReadByte(d, k)) return false;
      k += (head & lum::HeadBit6) ? lum::CodeBit8 : 0;
      if (k <= lum::NearMax4) {
        p = base + k;
      } else if (k == lum::RelativeCode4) {
        if (!Read16(d, r)) return false;
        p = base + r - lum::RelativeBias;
      } else if (!(k == lum::Absolute24Code4 ? Read24(d, p) : Read32(d, p))) {
        return false;
      }
      break;
  }
  position = static_cast<int32_t>(p);
  return true;
}

bool CountOutput(Decoding& d, uint32_t length) {
  if (d.written + length > d.job.newfilelimit) return Stop(d, DecodeStatus::NewFileTooLarge);
  d.written += length;
  return true;
}

bool WriteOut(Decoding& d, const unsigned char* bytes, uint32_t n) {
  if (fwrite(bytes, 1, n, d.job.newfile) != n) return Stop(d, DecodeStatus::WriteFailed);
  return true;
}

// Copies a data block's literal bytes from the patch file's current position.
bool CopyLiteral(Decoding& d, uint32_t length) {
  if (!CountOutput(d, length)) return false;
  switch (lum::CopyThroughBuffer(d.job.patchfile, d.job.newfile, length)) {
    case lum::CopyResult::Done: return true;
    case lum::CopyResult::WriteFailed: return Stop(d, DecodeStatus::WriteFailed);
    default: return Stop(d, DecodeStatus::StreamReadFailed);
  }
}

bool CopyFrom(Decoding& d, MatchSource source, int64_t pos, uint32_t length) {
  if (!CountOutput(d, length)) return false;
  const bool old = source == MatchSource::OldFile;
  FILE* file = old ? d.job.oldfile : d.job.patchfile;
  ReadAhead& ahead = old ? d.oldahead : d.patchahead;
  const int fd = fileno(file);
  bool seekfailed = false;
  if (length <= sizeof ahead.data / 4) {
    if (ahead.fd != fd || pos < ahead.start || pos + length > ahead.start + int64_t(ahead.filled)) {
      // A whole window only when the copies walk forward through the source;
      // after a jump, little more than the block, so random access stays cheap.
      bool forward = ahead.fd == fd && pos >= ahead.start && pos < ahead.start + int64_t(sizeof ahead.data);
      size_t want = forward ? sizeof ahead.data : std::max<size_t>(length, 512);
      ssize_t got = lum::ReadAt(fd, ahead.data, want, pos, &seekfailed);
      if (got < 0) return Stop(d, seekfailed ? DecodeStatus::SourceSeekFailed : DecodeStatus::SourceReadFailed, source);
      ahead.fd = fd;
      ahead.start = pos;
      ahead.filled = size_t(got);
      if (size_t(got) < length) return Stop(d, DecodeStatus::SourceReadFailed, source);
    }
    return WriteOut(d, ahead.data + (pos - ahead.start), length);
  }
  switch (lum::CopyAtThroughBuffer(file, pos, d.job.newfile, length)) {
    case lum::CopyResult::Done: return true;
    case lum::CopyResult::SeekFailed: return Stop(d, DecodeStatus::SourceSeekFailed, source);
    case lum::CopyResult::WriteFailed: return Stop(d, DecodeStatus::WriteFailed);
    default: return Stop(d, DecodeStatus::SourceReadFailed, source);
  }
}

bool CopyMatch(Decoding& d, int32_t p, uint32_t length) {
  const DecodeJob& job = d.job;
  // The range counts the whole patch file as it is now, less the entry's
  // patchsize: old size + patch size - patchsize. Type 3 reaches the old file only.
  const int64_t bound =
      job.type == 3 ? job.oldfilelength : job.oldfilelength + job.patchfilelength - int64_t(job.patchsize);
  if (p < 0 || p >= bound) return Stop(d, DecodeStatus::PositionOutOfRange);
  // The source is chosen by p alone: a block never runs from the old file on
  // into the patch file.
  if (p < job.oldfilelength) return CopyFrom(d, MatchSource::OldFile, p, length);
  return CopyFrom(d, MatchSource::PatchFile, p - job.oldfilelength, length);
}

}  // namespace

DecodeResult DecodeBlocks(const DecodeJob& job) {
  if (job.type < 1 || job.type > 4) return DecodeResult{DecodeStatus::UnknownBlockCoding};
  std::unique_ptr<Decoding> d(new (std::nothrow) Decoding(job));
  if (!d) return DecodeResult{DecodeStatus::OutOfMemory};
  for (uint64_t k = 1; k <= job.blocks; k++) {
    uint32_t head = 0, length = 0;
    if (!ReadByte(*d, head) || !ReadLength(*d, head, length)) return d->result;
    if ((head & lum::MatchFlag) == 0) {
      if (!CopyLiteral(*d, length)) return d->result;
      continue;
    }
    int32_t p;
    if (!ReadPosition(*d, head, p)) return d->result;
    d->relativebase = uint32_t(p) + length;
    if (!CopyMatch(*d, p, length)) return d->result;
  }
  // Bytes still in the stream's buffer are written now, so that a full disk is
  // reported as the write error it is.
  if (fflush(job.newfile) != 0) return DecodeResult{DecodeStatus::WriteFailed};
  return DecodeResult{};
}

}  // namespace lumfix
