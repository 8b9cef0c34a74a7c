#include "decodecompact.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "compactcodec.h"
#include "copy.h"
#include "entrychain.h"
#include "format.h"
#include "frame.h"
#include "prediction.h"
#include "sidebyside.h"

namespace lumfix {

namespace {

using lum::compact::Fault;
using lum::compact::Stream;

constexpr size_t OldWindowSize = 1 << 18;
constexpr size_t OldWindowBehind = 1 << 15;
constexpr size_t OldJumpBehind = 1 << 10, OldJumpAhead = 1 << 13;
constexpr size_t ChunkSize = 1 << 16;

CompactStatus StatusOf(Fault fault) {
  switch (fault) {
    case Fault::None: return CompactStatus::Done;
    case Fault::EntryTooShort:
    case Fault::ReservedSet: return CompactStatus::BadEntryHeader;
    case Fault::UnknownCodec: return CompactStatus::UnknownCodec;
    case Fault::CodedSizesWrong:
    case Fault::DecodedSizesWrong:
    case Fault::StepCountWrong:
    case Fault::ControlSizeWrong: return CompactStatus::SizesDisagree;
    case Fault::NewFileTooLarge: return CompactStatus::NewFileTooLarge;
    case Fault::CorruptStream: return CompactStatus::CorruptStream;
    case Fault::DecodedShort: return CompactStatus::StreamTooShort;
    case Fault::DecodedLong: return CompactStatus::StreamTooLong;
    case Fault::CodedMissing: return CompactStatus::StreamTruncated;
    case Fault::CodedLeftOver: return CompactStatus::BytesBehindStream;
    case Fault::BeyondFile: return CompactStatus::EntryBeyondFile;
    case Fault::ReadFailed: return CompactStatus::PatchReadFailed;
    case Fault::OutOfMemory: break;
  }
  return CompactStatus::OutOfMemory;
}

// The numbers of one step of the control stream.
struct StepNumbers {
  uint64_t copy, literal, jump;
};

// An entry with predicted differences: the old file in memory, its
// references, every step read ahead (a target may lie in a later step's
// copy), the map and the layout.
struct Prediction {
  ~Prediction() { free(old); }
  unsigned char* old = nullptr;
  lum::exe::References refs;
  std::vector<StepNumbers> steps;
  std::vector<lum::exe::Copy> copies;
  lum::exe::PositionMap map;
  lum::exe::Layout layout;
  std::unique_ptr<lum::exe::Predictor> predictor;
  size_t nextstep = 0, copy = 0;  // the next step and the next copy to apply
};

// One call's decoding state.
struct Decoding {
  explicit Decoding(const CompactJob& what) : job(what) {}
  ~Decoding() {
    free(window);
    free(out);
  }

  const CompactJob job;
  lum::compact::StreamDecoder streams[lum::compact::StreamCount];
  int64_t position = 0;  // the old-file position of the next copy
  // The old file's bytes [windowstart, windowstart + windowfilled).
  unsigned char* window = nullptr;
  int64_t windowstart = 0;
  size_t windowfilled = 0;
  unsigned char* out = nullptr;  // a copy's bytes, old + difference
  std::unique_ptr<Prediction> prediction;  // null: differences against the old bytes
  CompactStatus status = CompactStatus::Done;
};

bool Stop(Decoding& d, CompactStatus status) {
  d.status = status;
  return false;
}

bool StopFor(Decoding& d, Fault fault) { return Stop(d, StatusOf(fault)); }

// The next number of the control stream. A number cut off by the stream's end
// or longer than its form allows means the steps do not fit the sizes.
bool ReadNumber(Decoding& d, uint64_t* v) {
  lum::compact::StreamDecoder& control = d.streams[lum::compact::Control];
  unsigned char bytes[lum::compact::VarintMaxBytes];
  for (int n = 0; n < lum::compact::VarintMaxBytes; n++) {
    if (control.Left() == 0) return Stop(d, CompactStatus::StepsDisagree);
    const unsigned char* byte;
    size_t got;
    const Fault fault = control.Next(1, &byte, &got);
    if (fault != Fault::None) return StopFor(d, fault);
    bytes[n] = *byte;
    if ((*byte & 0x80) == 0) return lum::compact::GetVarint(bytes, bytes + n + 1, v) != 0 || Stop(d, CompactStatus::StepsDisagree);
  }
  return Stop(d, CompactStatus::StepsDisagree);
}

bool WriteOut(Decoding& d, const unsigned char* bytes, size_t n) {
  if (fwrite(bytes, 1, n, d.job.newfile) != n) return Stop(d, CompactStatus::WriteFailed);
  return true;
}

// The old file's bytes [at, at + n), n at most ChunkSize, inside the old file.
// Copies that walk forward with short jumps either way are served from a
// whole window, read to reach OldWindowBehind bytes in front of the copy too;
// after a jump elsewhere, little more than the copy is read, so that copies
// scattered over the file (a reordered table) do not read a window each.
const unsigned char* OldBytes(Decoding& d, int64_t at, size_t n) {
  if (at < d.windowstart || at + int64_t(n) > d.windowstart + int64_t(d.windowfilled)) {
    const bool forward = d.windowfilled > 0 && at >= d.windowstart &&
                         at < d.windowstart + int64_t(d.windowfilled) + int64_t(OldWindowSize);
    const int64_t start = std::max<int64_t>(0, at - int64_t(forward ? OldWindowBehind : OldJumpBehind));
    const size_t reach = forward ? OldWindowSize : size_t(at - start) + std::max(n, OldJumpAhead);
    const size_t want = size_t(std::min<int64_t>(int64_t(reach), d.job.oldfilelength - start));
    bool seekfailed = false;
    const ssize_t got = lum::ReadAt(fileno(d.job.oldfile), d.window, want, start, &seekfailed);
    if (got < 0 || size_t(got) < size_t(at - start) + n) {
      d.windowfilled = 0;
      Stop(d, seekfailed ? CompactStatus::OldFileSeekFailed : CompactStatus::OldFileReadFailed);
      return nullptr;
    }
    d.windowstart = start;
    d.windowfilled = size_t(got);
  }
  return d.window + (at - d.windowstart);
}

// `length` bytes of the old file from the current position, each plus its
// difference byte.
bool Copy(Decoding& d, uint64_t length) {
  const int64_t oldlength = d.job.oldfilelength;
  if (d.position < 0 || d.position > oldlength || length > uint64_t(oldlength - d.position))
    return Stop(d, CompactStatus::PositionOutOfRange);
  lum::compact::StreamDecoder& differences = d.streams[lum::compact::Differences];
  while (length > 0) {
    const unsigned char* diff;
    size_t n;
    const Fault fault = differences.Next(size_t(std::min<uint64_t>(length, ChunkSize)), &diff, &n);
    if (fault != Fault::None) return StopFor(d, fault);
    unsigned char* out = d.out;
    if (d.prediction) {
      Prediction& p = *d.prediction;
      p.predictor->Predict(p.copies[p.copy], d.position, n, out);
      for (size_t i = 0; i < n; i++) out[i] = static_cast<unsigned char>(out[i] + diff[i]);
    } else {
      const unsigned char* old = OldBytes(d, d.position, n);
      if (old == nullptr) return false;
      for (size_t i = 0; i < n; i++) out[i] = static_cast<unsigned char>(old[i] + diff[i]);
    }
    if (!WriteOut(d, out, n)) return false;
    d.position += int64_t(n);
    length -= n;
  }
  return true;
}

bool Literal(Decoding& d, uint64_t length) {
  lum::compact::StreamDecoder& literals = d.streams[lum::compact::Literals];
  while (length > 0) {
    const unsigned char* bytes;
    size_t n;
    const Fault fault = literals.Next(size_t(std::min<uint64_t>(length, ChunkSize)), &bytes, &n);
    if (fault != Fault::None) return StopFor(d, fault);
    if (!WriteOut(d, bytes, n)) return false;
    length -= n;
  }
  return true;
}

bool Step(Decoding& d) {
  uint64_t copy, literal, jump;
  if (d.prediction) {
    Prediction& p = *d.prediction;
    const StepNumbers& step = p.steps[p.nextstep++];
    copy = step.copy, literal = step.literal, jump = step.jump;
  } else if (!ReadNumber(d, &copy) || !ReadNumber(d, &literal) || !ReadNumber(d, &jump)) {
    return false;
  }
  // Each step uses what is left of the streams and produces a byte at least.
  if (copy > d.streams[lum::compact::Differences].Left() || literal > d.streams[lum::compact::Literals].Left() ||
      copy + literal == 0)
    return Stop(d, CompactStatus::StepsDisagree);
  if (!Copy(d, copy) || !Literal(d, literal)) return false;
  if (d.prediction && copy > 0) d.prediction->copy++;
  // Between steps the position may stand anywhere a 64-bit number reaches;
  // only a copy must lie in the old file.
  int64_t moved;
  if (__builtin_add_overflow(d.position, lum::compact::UnZigZag(jump), &moved))
    return Stop(d, CompactStatus::PositionOutOfRange);
  d.position = moved;
  return true;
}

// Reads the whole old file into p.old and finds its references.
CompactStatus ReadReferences(const CompactJob& job, Prediction& p, int threads) {
  const int64_t length = job.oldfilelength;
  p.old = static_cast<unsigned char*>(lum::lumalloclarge(size_t(std::max<int64_t>(length, 1)), false));
  if (p.old == nullptr) return CompactStatus::OutOfMemory;
  // In pieces side by side: most of a read's time goes to the fresh pages
  // it fills.
  constexpr int64_t Piece = int64_t(4) << 20;
  const size_t pieces = size_t((length + Piece - 1) / Piece);
  std::atomic<bool> seekfailed{false}, readfailed{false};
  lum::SideBySide(pieces, threads, [&](size_t k, bool) {
    const int64_t at = int64_t(k) * Piece, n = std::min(Piece, length - at);
    bool seek = false;
    if (lum::ReadAt(fileno(job.oldfile), p.old + at, size_t(n), at, &seek) != ssize_t(n)) {
      if (seek) seekfailed = true;
      readfailed = true;
    }
  });
  if (readfailed) return seekfailed ? CompactStatus::OldFileSeekFailed : CompactStatus::OldFileReadFailed;
  if (!lum::exe::FindReferences(p.old, length, threads, &p.refs)) return CompactStatus::OutOfMemory;
  return CompactStatus::Done;
}

// Reads every step of the control stream ahead, with the checks each step
// gets as it is applied where they need only the numbers, and the copies
// they make.
bool ReadSteps(Decoding& d, const lum::compact::PayloadHeader& header) {
  Prediction& p = *d.prediction;
  uint64_t differences = header.streams[lum::compact::Differences].decoded;
  uint64_t literals = header.streams[lum::compact::Literals].decoded;
  int64_t position = 0, newposition = 0;
  try {
    p.steps.reserve(d.job.blocks);
    for (uint32_t k = 0; k < d.job.blocks; k++) {
      StepNumbers step;
      if (!ReadNumber(d, &step.copy) || !ReadNumber(d, &step.literal) || !ReadNumber(d, &step.jump)) return false;
      if (step.copy > differences || step.literal > literals || step.copy + step.literal == 0)
        return Stop(d, CompactStatus::StepsDisagree);
      differences -= step.copy;
      literals -= step.literal;
      if (step.copy > 0) {
        if (position < 0 || position > d.job.oldfilelength || step.copy > uint64_t(d.job.oldfilelength - position))
          return Stop(d, CompactStatus::PositionOutOfRange);
        p.copies.push_back(lum::exe::Copy{position, newposition, int64_t(step.copy)});
        position += int64_t(step.copy);
      }
      newposition += int64_t(step.copy + step.literal);
      if (__builtin_add_overflow(position, lum::compact::UnZigZag(step.jump), &position))
        return Stop(d, CompactStatus::PositionOutOfRange);
      p.steps.push_back(step);
    }
  } catch (const std::bad_alloc&) {
    return Stop(d, CompactStatus::OutOfMemory);
  }
  return true;
}

// Everything a predicted entry needs before its first step: the old file's
// references (found on every core) while the steps are read, then the
// map, the layout and the predictor.
bool Predict(Decoding& d, const lum::compact::PayloadHeader& header, const std::vector<unsigned char>& layout) {
  d.prediction.reset(new (std::nothrow) Prediction);
  if (!d.prediction) return Stop(d, CompactStatus::OutOfMemory);
  Prediction& p = *d.prediction;
  CompactStatus references = CompactStatus::Done;
  bool stepsread = false;
  lum::SideBySide(2, 2, [&](size_t task, bool) {
    if (task == 0)
      references = ReadReferences(d.job, p, 0);
    else
      stepsread = ReadSteps(d, header);
  });
  if (!stepsread) return false;
  if (references != CompactStatus::Done) return Stop(d, references);
  if (!lum::exe::GetLayout(layout.data(), layout.size(), p.refs, &p.layout))
    return Stop(d, CompactStatus::BadEntryHeader);
  if (!p.map.Build(p.copies, d.job.oldfilelength)) return Stop(d, CompactStatus::OutOfMemory);
  p.predictor.reset(new (std::nothrow) lum::exe::Predictor(p.old, d.job.oldfilelength, p.refs, p.map, p.layout));
  if (!p.predictor) return Stop(d, CompactStatus::OutOfMemory);
  return true;
}

CompactResult Decode(Decoding& d) {
  const CompactJob& job = d.job;
  const lum::compact::Reader patch = lum::compact::FileReader(job.patchfd, job.patchfilelength);
  if (!lum::IsWholeEntry(job.entry, job.patchsize, job.patchfilelength)) return {CompactStatus::EntryBeyondFile};
  if (!lum::compact::HasPayloadHeader(job.patchsize)) return {CompactStatus::BadEntryHeader};
  unsigned char raw[lum::compact::PayloadHeaderSize];
  const int64_t payload = job.entry + lum::EntryHeaderSize;
  Fault fault = lum::compact::ReadBytes(patch, payload, raw, sizeof raw);
  if (fault != Fault::None) return {StatusOf(fault)};
  const lum::compact::PayloadHeader header = lum::compact::GetPayloadHeader(raw);
  fault = lum::compact::CheckPayloadHeader(header, job.patchsize, job.blocks, job.newfilelimit);
  if (fault != Fault::None) return {StatusOf(fault)};

  d.window = static_cast<unsigned char*>(lum::lumalloc(OldWindowSize));
  d.out = static_cast<unsigned char*>(lum::lumalloc(ChunkSize));
  if (d.window == nullptr || d.out == nullptr) return {CompactStatus::OutOfMemory};

  {
    // The dictionaries are copied into the decoders as they begin, and each
    // is let go as soon as its decoder has it.
    std::unique_ptr<lum::compact::Dictionaries> dictionaries;
    const bool continues = (header.flags & lum::compact::ContinuesEarlierEntries) != 0;
    if (continues) {
      dictionaries.reset(new (std::nothrow) lum::compact::Dictionaries);
      if (!dictionaries) return {CompactStatus::OutOfMemory};
      lum::compact::Where where;
      fault = lum::compact::ReadDictionaries(patch, job.number - 1, job.newfilelimit, dictionaries.get(), &where);
      if (fault != Fault::None) return {StatusOf(fault), true};
    }
    int64_t at = payload + lum::compact::StreamsOffset(header);
    for (int s = 0; s < lum::compact::StreamCount; s++) {
      fault = d.streams[s].Begin(patch, at, header.streams[s], continues ? dictionaries->Data(Stream(s)) : nullptr,
                                 continues ? dictionaries->Size(Stream(s)) : 0);
      if (fault != Fault::None) return {StatusOf(fault)};
      if (continues) dictionaries->Release(Stream(s));
      at += header.streams[s].coded;
    }
  }

  if (header.codec == uint8_t(lum::compact::Codec::LzmaPredicted)) {
    std::vector<unsigned char> layout;
    try {
      layout.resize(header.reserved);
    } catch (const std::bad_alloc&) {
      return {CompactStatus::OutOfMemory};
    }
    fault = lum::compact::ReadBytes(patch, payload + lum::compact::PayloadHeaderSize, layout.data(), layout.size());
    if (fault != Fault::None) return {StatusOf(fault)};
    if (!Predict(d, header, layout)) return {d.status};
  }
  for (uint32_t k = 0; k < job.blocks; k++)
    if (!Step(d)) return {d.status};
  // The steps must have used every declared byte, and each stream must end
  // exactly there.
  for (const lum::compact::StreamDecoder& stream : d.streams)
    if (stream.Left() != 0) return {CompactStatus::StepsDisagree};
  for (lum::compact::StreamDecoder& stream : d.streams) {
    fault = stream.Finish();
    if (fault != Fault::None) return {StatusOf(fault)};
  }
  // Bytes still in the stream's buffer are written now, so that a full disk is
  // reported as the write error it is.
  if (fflush(job.newfile) != 0) return {CompactStatus::WriteFailed};
  return {};
}

}  // namespace

CompactResult DecodeCompact(const CompactJob& job) {
  std::unique_ptr<Decoding> d(new (std::nothrow) Decoding(job));
  if (!d) return {CompactStatus::OutOfMemory};
  return Decode(*d);
}

}  // namespace lumfix
