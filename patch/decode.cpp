#include "decode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <memory>
#include <new>

#include "bigendian.h"
#include "copy.h"
#include "fields.h"
#include "frame.h"
#include "memory.h"
#include "sidebyside.h"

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

// A match source held in memory: the file's bytes as they were when the
// decoding began, up to its size then. A copy reaching beyond them fails as a
// read by position at the file's end would.
struct SourceImage {
  unsigned char* bytes = nullptr;
  int64_t length = 0;
};

// One call's decoding state.
struct Decoding {
  explicit Decoding(const DecodeJob& what) : job(what) {}
  ~Decoding() {
    free(oldimage.bytes);
    free(patchimage.bytes);
  }
  Decoding(const Decoding&) = delete;
  Decoding& operator=(const Decoding&) = delete;

  const DecodeJob job;
  // What near and relative codes count from (fields.h): 0 at the start of the
  // stream, then the source position just behind the last match block's bytes.
  uint32_t relativebase = 0;
  uint64_t written = 0;  // bytes written to the new file; bounded by newfilelimit
  DecodeResult result;   // set by the step that fails
  ReadAhead oldahead, patchahead;
  // Both sources in memory, or neither (then they are read by position).
  SourceImage oldimage, patchimage;
  // Bytes written but not yet handed to the new file's stream (WriteOut).
  size_t gathered = 0;
  unsigned char gather[1 << 16];
  // With the patch file in memory: the block stream's next byte and its end
  // (the file's end); else null.
  const unsigned char* stream = nullptr;
  const unsigned char* streamend = nullptr;
};

// Allocates room for the whole file behind fd, as long as it is now. False,
// with nothing allocated, when it is no regular file or the room cannot be had.
bool AllocateImage(int fd, SourceImage& image) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int64_t length = int64_t(st.st_size);
  unsigned char* bytes = static_cast<unsigned char*>(lum::lumalloclarge(size_t(std::max<int64_t>(length, 1)), false));
  if (bytes == nullptr) return false;
  image = SourceImage{bytes, length};
  return true;
}

// The kernel clears each page of fresh memory as it is first written, which
// costs about as much as the read itself; two threads clear and read their
// pieces side by side, once there are enough pieces to pay for starting the
// second.
constexpr int64_t ImagePiecesForTwoThreads = 4;

// Reads both allocated images from their files, in pieces (job.imagepiece)
// side by side. False when any piece cannot be read whole (a file that shrank
// meanwhile).
bool ReadImages(Decoding& d) {
  const int fds[2] = {fileno(d.job.oldfile), fileno(d.job.patchfile)};
  const SourceImage* images[2] = {&d.oldimage, &d.patchimage};
  const int64_t piece = std::max<int64_t>(1, d.job.imagepiece);
  const int64_t oldpieces = (d.oldimage.length + piece - 1) / piece;
  const int64_t pieces = oldpieces + (d.patchimage.length + piece - 1) / piece;
  std::atomic<bool> whole{true};
  lum::SideBySide(size_t(pieces), pieces >= ImagePiecesForTwoThreads ? 2 : 1, [&](size_t task, bool) {
    const int which = int64_t(task) < oldpieces ? 0 : 1;
    const int64_t at = (int64_t(task) - (which == 0 ? 0 : oldpieces)) * piece;
    const SourceImage& image = *images[which];
    const size_t n = size_t(std::min(piece, image.length - at));
    bool seekfailed = false;
    if (lum::ReadAt(fds[which], image.bytes + at, n, at, &seekfailed) != ssize_t(n)) whole = false;
  });
  return whole;
}

// Holds both sources in memory when together they fit the job's limit and
// half of what the process can still have, and the entry's blocks are short
// enough on average; otherwise, or when either cannot be read whole, the
// copies read them by position as they go.
void LoadImages(Decoding& d) {
  const DecodeJob& job = d.job;
  const int64_t sources = job.oldfilelength + job.patchfilelength;
  if (sources > job.imagelimit || sources / std::max<int64_t>(1, job.blocks) > job.imagebytesperblock) return;
  const int64_t available = lum::AvailableMemory();
  if (available >= 0 && sources > available / 2) return;
  const off_t streamstart = ftello(job.patchfile);
  if (streamstart >= 0 && AllocateImage(fileno(job.oldfile), d.oldimage) &&
      AllocateImage(fileno(job.patchfile), d.patchimage) && ReadImages(d)) {
    const int64_t start = std::min<int64_t>(streamstart, d.patchimage.length);
    d.stream = d.patchimage.bytes + start;
    d.streamend = d.patchimage.bytes + d.patchimage.length;
    return;
  }
  free(d.oldimage.bytes);
  free(d.patchimage.bytes);
  d.oldimage = SourceImage{};
  d.patchimage = SourceImage{};
}

// Ends the decoding with `status`; always false, for `return Stop(...)`.
bool Stop(Decoding& d, DecodeStatus status, MatchSource source = MatchSource::OldFile) {
  d.result = DecodeResult{status, source};
  return false;
}

// A field, head byte or literal that lies beyond the end of the patch file ends
// the decoding, so that a crafted block count cannot make it spin on
// zero-filled fields. With the patch file in memory the block stream is read
// from there (`stream`), else from the file's stream.
bool Take(Decoding& d, size_t n, const unsigned char** at) {
  if (size_t(d.streamend - d.stream) < n) return Stop(d, DecodeStatus::StreamReadFailed);
  *at = d.stream;
  d.stream += n;
  return true;
}

bool ReadByte(Decoding& d, uint32_t& v) {
  if (d.stream != nullptr) {
    const unsigned char* at;
    if (!Take(d, 1, &at)) return false;
    v = *at;
    return true;
  }
  const int c = getc_unlocked(d.job.patchfile);
  if (c == EOF) return Stop(d, DecodeStatus::StreamReadFailed);
  v = uint32_t(c);
  return true;
}

bool Read16(Decoding& d, uint32_t& v) {
  if (d.stream != nullptr) {
    const unsigned char* at;
    if (!Take(d, 2, &at)) return false;
    v = lum::get16(at);
    return true;
  }
  uint16_t x;
  if (lum::read2S(&x, d.job.patchfile) != 1) return Stop(d, DecodeStatus::StreamReadFailed);
  v = x;
  return true;
}

bool Read24(Decoding& d, uint32_t& v) {
  if (d.stream != nullptr) {
    const unsigned char* at;
    if (!Take(d, 3, &at)) return false;
    v = lum::get24(at);
    return true;
  }
  if (lum::read3L(&v, d.job.patchfile) != 1) return Stop(d, DecodeStatus::StreamReadFailed);
  return true;
}

bool Read32(Decoding& d, uint32_t& v) {
  if (d.stream != nullptr) {
    const unsigned char* at;
    if (!Take(d, 4, &at)) return false;
    v = lum::get32(at);
    return true;
  }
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

// Blocks' bytes gather in the decoding's own buffer, which goes to the new
// file's stream whole: a short block costs a copy, not a call into the
// stream. The stream is this thread's alone, so its lock is not taken.
bool WriteThrough(Decoding& d, const unsigned char* bytes, size_t n) {
#ifdef __GLIBC__
  const size_t written = fwrite_unlocked(bytes, 1, n, d.job.newfile);
#else
  const size_t written = fwrite(bytes, 1, n, d.job.newfile);
#endif
  if (written != n) return Stop(d, DecodeStatus::WriteFailed);
  return true;
}

// Hands the gathered bytes to the stream; before anything is written to it
// directly, and at the end.
bool FlushGathered(Decoding& d) {
  const size_t n = d.gathered;
  d.gathered = 0;
  return n == 0 || WriteThrough(d, d.gather, n);
}

bool WriteOut(Decoding& d, const unsigned char* bytes, uint32_t n) {
  if (n > sizeof d.gather - d.gathered) {
    if (!FlushGathered(d)) return false;
    if (n >= sizeof d.gather / 2) return WriteThrough(d, bytes, n);
  }
  memcpy(d.gather + d.gathered, bytes, n);
  d.gathered += n;
  return true;
}

// Copies a data block's literal bytes from the patch file's stream, at its
// current position.
bool CopyLiteral(Decoding& d, uint32_t length) {
  if (!CountOutput(d, length) || !FlushGathered(d)) return false;
  switch (lum::CopyThroughBuffer(d.job.patchfile, d.job.newfile, length)) {
    case lum::CopyResult::Done: return true;
    case lum::CopyResult::WriteFailed: return Stop(d, DecodeStatus::WriteFailed);
    default: return Stop(d, DecodeStatus::StreamReadFailed);
  }
}

bool CopyFrom(Decoding& d, MatchSource source, int64_t pos, uint32_t length) {
  if (!CountOutput(d, length)) return false;
  const bool old = source == MatchSource::OldFile;
  const SourceImage& image = old ? d.oldimage : d.patchimage;
  if (image.bytes != nullptr) {
    if (pos + int64_t(length) > image.length) return Stop(d, DecodeStatus::SourceReadFailed, source);
    return WriteOut(d, image.bytes + pos, length);
  }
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
  if (!FlushGathered(d)) return false;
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

// A block whose fields are read and whose bytes are not yet copied.
struct Pending {
  enum Kind {
    Literal,        // its bytes at `literal`, in the patch file's image
    StreamLiteral,  // its bytes next in the patch file's stream
    CutLiteral,     // its bytes run past the patch file's end
    Match,
  } kind;
  uint32_t length;
  int32_t position;              // Match: its source position
  const unsigned char* literal;  // Literal
};

// Starts fetching a match's first bytes into the cache, when they lie in an image.
void FetchSource(const Decoding& d, int32_t p) {
  if (p < 0) return;
  if (p < d.oldimage.length) {
    __builtin_prefetch(d.oldimage.bytes + p);
  } else if (p >= d.job.oldfilelength && p - d.job.oldfilelength < d.patchimage.length) {
    __builtin_prefetch(d.patchimage.bytes + (p - d.job.oldfilelength));
  }
}

// Copies one block whose fields are read; false with d.result set.
bool Copy(Decoding& d, const Pending& b) {
  switch (b.kind) {
    case Pending::Match: return CopyMatch(d, b.position, b.length);
    case Pending::StreamLiteral: return CopyLiteral(d, b.length);
    case Pending::CutLiteral: return CountOutput(d, b.length) && Stop(d, DecodeStatus::StreamReadFailed);
    default: return CountOutput(d, b.length) && WriteOut(d, b.literal, b.length);
  }
}

// Every block, a batch at a time: a batch's fields are read first, fetching
// its matches' sources into the cache, then its blocks are copied in order.
// With the patch file in memory a batch holds 16 blocks, else one, since the
// stream's literals are copied as they are read. Every failure is that of
// block-by-block decoding: a copy fails before a later block's field does, and
// a literal cut by the file's end meets the size limit first, as CopyLiteral
// does.
bool DecodeAll(Decoding& d) {
  constexpr int Batch = 16;
  const int size = d.stream != nullptr ? Batch : 1;
  uint64_t k = 1;
  while (k <= d.job.blocks) {
    Pending batch[Batch];
    int count = 0;
    bool cut = false;  // reading stopped at a failure, recorded in d.result
    while (count < size && k <= d.job.blocks && !cut) {
      uint32_t head = 0, length = 0;
      if (!ReadByte(d, head) || !ReadLength(d, head, length)) {
        cut = true;
        break;
      }
      k++;
      if ((head & lum::MatchFlag) == 0) {
        if (d.stream == nullptr) {
          batch[count++] = Pending{Pending::StreamLiteral, length, 0, nullptr};
          continue;
        }
        const unsigned char* at = nullptr;
        cut = !Take(d, length, &at);
        batch[count++] = Pending{cut ? Pending::CutLiteral : Pending::Literal, length, 0, at};
        continue;
      }
      int32_t p;
      if (!ReadPosition(d, head, p)) {
        cut = true;
        break;
      }
      d.relativebase = uint32_t(p) + length;
      FetchSource(d, p);
      batch[count++] = Pending{Pending::Match, length, p, nullptr};
    }
    const DecodeResult failure = d.result;
    for (int i = 0; i < count; i++)
      if (!Copy(d, batch[i])) return false;
    if (cut) {
      d.result = failure;
      return false;
    }
  }
  return true;
}

}  // namespace

DecodeResult DecodeBlocks(const DecodeJob& job) {
  if (job.type < 1 || job.type > 4) return DecodeResult{DecodeStatus::UnknownBlockCoding};
  std::unique_ptr<Decoding> d(new (std::nothrow) Decoding(job));
  if (!d) return DecodeResult{DecodeStatus::OutOfMemory};
  LoadImages(*d);
  if (!DecodeAll(*d) || !FlushGathered(*d)) return d->result;
  // The patch file's stream is left behind the blocks, as reading it would.
  if (d->stream != nullptr && fseeko(job.patchfile, off_t(d->stream - d->patchimage.bytes), SEEK_SET) != 0)
    return DecodeResult{DecodeStatus::StreamReadFailed};
  // Bytes still in the stream's buffer are written now, so that a full disk is
  // reported as the write error it is.
  if (fflush(job.newfile) != 0) return DecodeResult{DecodeStatus::WriteFailed};
  return DecodeResult{};
}

}  // namespace lumfix
