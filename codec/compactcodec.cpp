/*
 * Packs each of a compact entry's three streams into a raw LZMA2 stream and unpacks it again, with
 * a checked 32-byte header in front that states every size. On the way in, CompressLong splits
 * long streams and leaves the coding to Compress. On the way out, a header must pass
 * CheckPayloadHeader before StreamDecoder runs Begin, then Next or Read until Left() is 0, then
 * Finish. ReadDictionaries drives that whole path over earlier entries and gathers their decoded
 * tails in Dictionaries. Compress and Begin must derive the same dictionary from the same sizes,
 * or the streams do not decode.
 */
#include "compactcodec.h"

#include <lzma.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bigendian.h"
#include "entrychain.h"
#include "format.h"
#include "frame.h"
#include "sidebyside.h"

namespace lum::compact {

namespace {

constexpr size_t ChunkSize = 1 << 16;  // decoded bytes a decoder holds, coded bytes it reads at a time

// liblzma's memory through the test seams too. Its large blocks (a
// dictionary, the encoder's match finder) are filled in one pass: large pages
// where the system offers them spare most of their page faults.
void* LzmaAlloc(void*, size_t count, size_t size) {
  // A product that wraps would yield a block smaller than liblzma believes it has. The test of
  // size comes first because it is the divisor.
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return lumalloclarge(count * size, false);
}
void LzmaFree(void*, void* p) { free(p); }
// Each lzma_stream keeps a pointer to this until lzma_end, so it has to outlive them all.
const lzma_allocator allocator = {LzmaAlloc, LzmaFree, nullptr};

// The encoder's settings by stream kind and effort. Only dict_size and the
// preset dictionary reach the decoder; an LZMA2 stream carries lc, lp and pb
// in its chunks. Control numbers and literal bytes (mostly machine code) are
// small streams: the strongest settings cost little there. The differences
// are about as long as the new file and mostly zero, where the match finder's
// time goes: Deep looks for matches up to the longest LZMA has (273).
lzma_options_lzma EncoderOptions(Stream kind, Effort effort) {
  // Starts uninitialised: the preset call in each case fills every field, so it must come before
  // the fields set by hand.
  lzma_options_lzma o;
  switch (kind) {
    case Control:
      lzma_lzma_preset(&o, 9);
      o.lc = 3, o.lp = 0, o.pb = 0;
      break;
    case Differences:
      lzma_lzma_preset(&o, effort == Effort::Deep ? 9 : 6);
      o.lc = 1, o.lp = 0, o.pb = 0;
      if (effort == Effort::Deep) o.nice_len = 273;
      break;
    case Literals:
      lzma_lzma_preset(&o, 9);
      // With pb = 2 the coder keeps separate statistics for each position modulo 4; the other two
      // kinds use pb = 0 and ignore position.
      o.lc = 3, o.lp = 0, o.pb = 2;
      break;
  }
  return o;
}

}  // namespace

void PutPayloadHeader(const PayloadHeader& h, unsigned char* out) {
  out[0] = h.codec;
  out[1] = h.flags;
  put16(out + 2, h.reserved);
  put32(out + 4, h.newsize);
  // Each stream takes 8 bytes from offset 8 on: Control at 8 and 12, Differences at 16 and 20,
  // Literals at 24 and 28, which ends at PayloadHeaderSize, 32.
  for (int s = 0; s < StreamCount; s++) {
    put32(out + 8 + 8 * s, h.streams[s].decoded);
    put32(out + 12 + 8 * s, h.streams[s].coded);
  }
}

// Takes the fields as they come and judges none of them. `in` must hold PayloadHeaderSize bytes,
// and the result goes through CheckPayloadHeader before any size in it is used.
PayloadHeader GetPayloadHeader(const unsigned char* in) {
  PayloadHeader h;
  h.codec = in[0];
  h.flags = in[1];
  h.reserved = get16(in + 2);
  h.newsize = get32(in + 4);
  for (int s = 0; s < StreamCount; s++) {
    h.streams[s].decoded = get32(in + 8 + 8 * s);
    h.streams[s].coded = get32(in + 12 + 8 * s);
  }
  return h;
}

Fault CheckPayloadHeader(const PayloadHeader& h, uint32_t patchsize, uint32_t blocks, uint64_t newfilelimit) {
  if (!HasPayloadHeader(patchsize)) return Fault::EntryTooShort;
  if (h.codec != uint8_t(Codec::Lzma) && h.codec != uint8_t(Codec::LzmaPredicted)) return Fault::UnknownCodec;
  // For LzmaPredicted, reserved is the layout's size, so any value passes here and is weighed in
  // the patchsize sum below.
  if ((h.flags & ~ContinuesEarlierEntries) != 0 || (h.codec == uint8_t(Codec::Lzma) && h.reserved != 0))
    return Fault::ReservedSet;
  // Summed in 64 bits: three u32 sizes could wrap in 32 and match patchsize by accident.
  uint64_t coded = 0;
  for (const StreamSize& s : h.streams) {
    if (s.coded == 0) return Fault::CodedSizesWrong;
    coded += s.coded;
  }
  // The smallest entry shows the sum: an empty new file without layout has three streams of one
  // byte each, so patchsize is 20 + 32 + 0 + 3 = 55.
  if (20 + uint64_t(PayloadHeaderSize) + LayoutSize(h.codec, h.reserved) + coded != patchsize)
    return Fault::CodedSizesWrong;
  if (h.newsize > newfilelimit) return Fault::NewFileTooLarge;
  if (uint64_t(h.streams[Differences].decoded) + h.streams[Literals].decoded != h.newsize)
    return Fault::DecodedSizesWrong;
  // Holds because every step produces at least one byte. No steps go with an empty new file only.
  if (blocks > h.newsize || (blocks == 0 && h.newsize != 0)) return Fault::StepCountWrong;
  const uint64_t control = h.streams[Control].decoded;
  // For 5 steps the control stream has 15 to 150 bytes; for 0 steps it must be empty.
  if (control < 3 * uint64_t(blocks) || control > uint64_t(StepMaxBytes) * blocks) return Fault::ControlSizeWrong;
  return Fault::None;
}

// The image pointer alone selects the mode in ReadBytes and StreamDecoder; fd is not looked at
// while it is set.
Reader ImageReader(const unsigned char* image, int64_t length) { return Reader{image, -1, length}; }
Reader FileReader(int fd, int64_t length) { return Reader{nullptr, fd, length}; }

Fault ReadBytes(const Reader& from, int64_t offset, unsigned char* to, size_t n) {
  // The room behind offset is found by subtraction, once offset is known to lie in [0, length];
  // offset + n could overflow.
  if (offset < 0 || offset > from.length || int64_t(n) > from.length - offset) return Fault::BeyondFile;
  if (from.image != nullptr) {
    if (n != 0) memcpy(to, from.image + offset, n);
    return Fault::None;
  }
  for (size_t got = 0; got < n;) {
    const ssize_t r = pread(from.fd, to + got, n - got, off_t(offset + int64_t(got)));
    // A signal interrupted the read before any byte came: the same range is asked for again.
    if (r < 0 && errno == EINTR) continue;
    // A result of 0 means the file ends before the stated length. That counts as a failed read,
    // and would loop forever if it were not caught.
    if (r <= 0) return Fault::ReadFailed;
    got += size_t(r);
  }
  return Fault::None;
}

Fault Compress(Stream kind, const unsigned char* data, size_t size, const unsigned char* dict, size_t dictsize,
               std::vector<unsigned char>* out, Effort effort) {
  // Keeps the end of the dictionary, the bytes nearest the data. StreamDecoder::Begin makes the
  // same cut: of 40 MiB, both skip the first 8.
  if (dictsize > DictionaryLimit) {
    dict += dictsize - DictionaryLimit;
    dictsize = DictionaryLimit;
  }
  lzma_options_lzma options = EncoderOptions(kind, effort);
  // Begin computes this from the same two numbers. 1000 bytes without a preset dictionary give the
  // minimum, 4096.
  options.dict_size = DictionarySize(dictsize, size);
  options.preset_dict = dictsize != 0 ? dict : nullptr;
  options.preset_dict_size = uint32_t(dictsize);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  strm.allocator = &allocator;
  if (lzma_raw_encoder(&strm, filters) != LZMA_OK) return Fault::OutOfMemory;
  Fault fault = Fault::None;
  try {
    out->clear();
    // A first guess with some slack, 1764 for 1600 bytes; the loop doubles it when it fills up. It
    // is never 0, so the first lzma_code call has room.
    out->resize(size + size / 16 + 64);
    strm.next_in = data;
    strm.avail_in = size;
    for (;;) {
      // Worked out anew from total_out each turn, because a resize may have moved the buffer.
      strm.next_out = out->data() + strm.total_out;
      strm.avail_out = out->size() - size_t(strm.total_out);
      // All input is there from the start, so every call says LZMA_FINISH; the loop repeats it
      // until the end marker is written.
      const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
      if (ret == LZMA_STREAM_END) break;
      if (ret != LZMA_OK) {
        fault = Fault::OutOfMemory;
        break;
      }
      if (strm.avail_out == 0) out->resize(out->size() * 2);
    }
    out->resize(fault == Fault::None ? size_t(strm.total_out) : 0);
  } catch (...) {
    // Growing the vector can throw. Catching it here lets lzma_end below still free the encoder.
    fault = Fault::OutOfMemory;
  }
  lzma_end(&strm);
  return fault;
}

Fault CompressLong(Stream kind, const unsigned char* data, size_t size, const unsigned char* dict, size_t dictsize,
                   std::vector<unsigned char>* out, Effort effort, int threads, const Pieces& cut) {
  if (dictsize != 0 || size <= cut.threshold) return Compress(kind, data, size, dict, dictsize, out, effort);
  // Rounded up, then made even: 20 MiB at a limit of 8 MiB needs 3 pieces and gets 4 of 5 MiB.
  size_t pieces = (size + cut.limit - 1) / cut.limit;
  pieces += pieces % 2;

  struct Piece {
    size_t begin = 0, end = 0;
    std::vector<unsigned char> coded;
    Fault fault = Fault::None;
  };
  std::vector<Piece> piece;
  try {
    piece.resize(pieces);
  } catch (...) {
    return Fault::OutOfMemory;
  }
  for (size_t i = 0; i < pieces; i++) {
    // One piece's end is the next one's begin by the same formula, so there are no gaps: 10 bytes
    // in 4 pieces are cut at 0, 2, 5, 7 and 10.
    piece[i].begin = size * i / pieces;
    piece[i].end = size * (i + 1) / pieces;
  }
  // Which thread codes a piece changes nothing in its bytes.
  SideBySide(pieces, threads, [&](size_t i, bool) {
    // Each call writes to its own Piece only, and the vector keeps its size meanwhile, so no lock
    // is needed. The loop below relies on every piece being done when SideBySide returns.
    Piece& p = piece[i];
    // The first piece has nothing in front of it and gets no dictionary. For the others, a preset
    // dictionary also makes liblzma start without a dictionary reset, so their matches may reach
    // into the piece before once joined.
    const size_t overlap = std::min(p.begin, cut.overlap);
    p.fault = Compress(kind, data + p.begin, p.end - p.begin, overlap != 0 ? data + p.begin - overlap : nullptr,
                       overlap, &p.coded, effort);
  });

  size_t total = 0;
  for (const Piece& p : piece) {
    // The first fault in piece order is returned, whichever thread finished first, and *out is
    // still untouched.
    if (p.fault != Fault::None) return p.fault;
    total += p.coded.size();
  }
  try {
    out->clear();
    out->reserve(total);
    // Every piece but the last ends in LZMA2's end marker, the byte 0, which
    // is dropped so that the next piece's chunks follow.
    for (size_t i = 0; i < pieces; i++) {
      const std::vector<unsigned char>& c = piece[i].coded;
      // Never underflows, as even an empty stream codes to its marker. Pieces of 100 and 80 coded
      // bytes join to 179.
      const size_t keep = i + 1 < pieces ? c.size() - 1 : c.size();
      out->insert(out->end(), c.begin(), c.begin() + ptrdiff_t(keep));
    }
  } catch (...) {
    return Fault::OutOfMemory;
  }
  return Fault::None;
}

// Defined here so that the header does not need lzma.h. The initialiser makes lzma_end valid even
// if no decoder was ever set up.
struct StreamDecoder::Coder {
  lzma_stream strm = LZMA_STREAM_INIT;
};

StreamDecoder::~StreamDecoder() {
  // lzma_end frees what liblzma holds through the stream, so it comes before the delete. The
  // buffers may be null if Begin never ran.
  if (coder_ != nullptr) {
    lzma_end(&coder_->strm);
    delete coder_;
  }
  free(out_);
  free(in_);
}

// May be called again for another stream: the coder and both buffers are kept and only their state
// starts over.
Fault StreamDecoder::Begin(const Reader& from, int64_t offset, StreamSize size, const unsigned char* dict,
                           size_t dictsize) {
  from_ = from;
  codedat_ = offset;
  codedleft_ = size.coded;
  // From here on left_ equals undecoded_ plus the bytes waiting in out_.
  left_ = undecoded_ = size.decoded;
  outat_ = outend_ = 0;
  ended_ = false;
  if (coder_ == nullptr) {
    coder_ = new (std::nothrow) Coder;
    if (coder_ == nullptr) return Fault::OutOfMemory;
  }
  coder_->strm.allocator = &allocator;
  if (out_ == nullptr && (out_ = static_cast<unsigned char*>(lumalloc(ChunkSize))) == nullptr)
    return Fault::OutOfMemory;
  // An image is decoded in place and needs no buffer for coded bytes.
  if (from.image == nullptr && in_ == nullptr && (in_ = static_cast<unsigned char*>(lumalloc(ChunkSize))) == nullptr)
    return Fault::OutOfMemory;
  if (dictsize > DictionaryLimit) {
    dict += dictsize - DictionaryLimit;
    dictsize = DictionaryLimit;
  }
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 0);
  options.dict_size = DictionarySize(dictsize, size.decoded);
  options.preset_dict = dictsize != 0 ? dict : nullptr;
  options.preset_dict_size = uint32_t(dictsize);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  const lzma_ret ret = lzma_raw_decoder(&coder_->strm, filters);
  if (ret == LZMA_MEM_ERROR) return Fault::OutOfMemory;
  if (ret != LZMA_OK) return Fault::CorruptStream;
  // Drops input that an earlier stream may have left, so that the first Decode fetches from the
  // new offset.
  coder_->strm.avail_in = 0;
  return Fault::None;
}

// The next piece of coded bytes: from the image in place, or read into in_.
Fault StreamDecoder::Refill() {
  lzma_stream& strm = coder_->strm;
  // Bounded by codedleft_, so bytes of the following stream never reach the coder. Called only
  // with avail_in at 0, since in_ is overwritten.
  const size_t n = size_t(std::min<uint64_t>(codedleft_, from_.image != nullptr ? SIZE_MAX / 2 : ChunkSize));
  if (from_.image != nullptr) {
    if (codedat_ < 0 || codedat_ > from_.length || int64_t(n) > from_.length - codedat_) return Fault::CodedMissing;
    strm.next_in = from_.image + codedat_;
  } else {
    const Fault fault = ReadBytes(from_, codedat_, in_, n);
    // Gives a file the same fault as the image branch for coded bytes that lie outside it.
    if (fault == Fault::BeyondFile) return Fault::CodedMissing;
    if (fault != Fault::None) return fault;
    strm.next_in = in_;
  }
  strm.avail_in = n;
  codedat_ += int64_t(n);
  codedleft_ -= n;
  return Fault::None;
}

// Decodes exactly `n` bytes into `to`, or says why it cannot.
Fault StreamDecoder::Decode(unsigned char* to, size_t n) {
  lzma_stream& strm = coder_->strm;
  strm.next_out = to;
  strm.avail_out = n;
  while (strm.avail_out > 0) {
    if (ended_) return Fault::DecodedShort;
    if (strm.avail_in == 0 && codedleft_ > 0) {
      const Fault fault = Refill();
      if (fault != Fault::None) return fault;
    }
    const size_t inbefore = strm.avail_in, outbefore = strm.avail_out;
    const lzma_ret ret = lzma_code(&strm, LZMA_RUN);
    // The end can arrive together with the last wanted byte. It is remembered in ended_, and the
    // loop condition then decides between success and DecodedShort.
    if (ret == LZMA_STREAM_END) {
      ended_ = true;
      continue;
    }
    if (ret == LZMA_MEM_ERROR) return Fault::OutOfMemory;
    // LZMA_BUF_ERROR only says that repeated calls got nowhere; the test below finds out why.
    if (ret != LZMA_OK && ret != LZMA_BUF_ERROR) return Fault::CorruptStream;
    // No progress: the coder wants bytes there are none of.
    if (strm.avail_in == inbefore && strm.avail_out == outbefore) {
      if (strm.avail_in == 0 && codedleft_ == 0) return Fault::CodedMissing;
      if (ret == LZMA_BUF_ERROR) return Fault::CorruptStream;
    }
  }
  return Fault::None;
}

// Refills out_ only when it is used up, and then hands out a part of it. For 100000 decoded bytes
// and `most` 50000, the calls give 50000, 15536 (the rest of the first 65536) and 34464. With
// nothing left it returns None and *got 0.
Fault StreamDecoder::Next(size_t most, const unsigned char** bytes, size_t* got) {
  *got = 0;
  if (outat_ == outend_ && left_ > 0) {
    const size_t n = size_t(std::min<uint64_t>(undecoded_, ChunkSize));
    const Fault fault = Decode(out_, n);
    if (fault != Fault::None) return fault;
    undecoded_ -= n;
    outat_ = 0;
    outend_ = n;
  }
  const size_t n = std::min(most, outend_ - outat_);
  *bytes = out_ + outat_;
  *got = n;
  outat_ += n;
  left_ -= n;
  return Fault::None;
}

Fault StreamDecoder::Read(unsigned char* to, size_t n) {
  while (n > 0) {
    const unsigned char* bytes;
    size_t got;
    const Fault fault = Next(n, &bytes, &got);
    if (fault != Fault::None) return fault;
    // Next gives 0 bytes without a fault once the stream is used up; without this test the loop
    // would never end.
    if (got == 0) return Fault::DecodedShort;
    memcpy(to, bytes, got);
    to += got;
    n -= got;
  }
  return Fault::None;
}

Fault StreamDecoder::Finish() {
  lzma_stream& strm = coder_->strm;
  // One byte more than declared must not come; the end must.
  unsigned char extra;
  // Skipped when the end marker was already met with the last decoded bytes.
  while (!ended_) {
    const Fault fault = Decode(&extra, 1);
    if (fault == Fault::None) return Fault::DecodedLong;
    // DecodedShort is the good outcome here: the marker came instead of a byte, ended_ is set and
    // the loop stops.
    if (fault != Fault::DecodedShort) return fault;
  }
  // Catches bytes behind the marker, both those already given to the coder and those not yet read.
  if (strm.avail_in != 0 || codedleft_ != 0) return Fault::CodedLeftOver;
  return Fault::None;
}

Dictionaries::~Dictionaries() {
  for (unsigned char* d : data_) free(d);
}

void Dictionaries::Release(Stream s) {
  free(data_[s]);
  // Cleared so that the destructor does not free it twice and a later Append allocates afresh.
  data_[s] = nullptr;
  size_[s] = 0;
}

Fault Dictionaries::Append(Stream s, StreamDecoder& decoder) {
  // Taken first, because Next and Read lower Left() as they go.
  const uint64_t decoded = decoder.Left();
  if (decoded > 0 && data_[s] == nullptr) {
    // Allocated at the full limit at once, so it never has to grow; an empty stream allocates
    // nothing.
    data_[s] = static_cast<unsigned char*>(lumalloc(DictionaryLimit));
    if (data_[s] == nullptr) return Fault::OutOfMemory;
  }
  // Room for what is kept of the new bytes, made by dropping the oldest.
  const size_t keep = size_t(std::min<uint64_t>(decoded, DictionaryLimit));
  if (size_[s] + keep > DictionaryLimit) {
    // With 20 MiB held and 15 MiB coming, the oldest 3 MiB go and 17 stay. As keep is at most the
    // limit, drop never exceeds what is held. The ranges may overlap, hence memmove.
    const size_t drop = size_[s] + keep - DictionaryLimit;
    memmove(data_[s], data_[s] + drop, size_[s] - drop);
    size_[s] -= drop;
  }
  // Bytes in front of the last DictionaryLimit are decoded and passed over.
  for (uint64_t skip = decoded - keep; skip > 0;) {
    const unsigned char* bytes;
    size_t got;
    const Fault fault = decoder.Next(size_t(std::min<uint64_t>(skip, ChunkSize)), &bytes, &got);
    if (fault != Fault::None) return fault;
    // Next may give less than was asked for, so only what came is counted.
    skip -= got;
  }
  if (keep > 0) {
    const Fault fault = decoder.Read(data_[s] + size_[s], keep);
    if (fault != Fault::None) return fault;
    // Counted only after the whole read succeeded, so Size() never covers bytes that were not
    // decoded.
    size_[s] += keep;
  }
  return decoder.Finish();
}

Fault ReadDictionaries(const Reader& from, uint32_t count, uint64_t newfilelimit, Dictionaries* out, Where* where) {
  *where = Where{Control, true};
  PatchBytes bytes = from.image != nullptr ? ImageBytes(from.image, from.length) : FileBytes(from.fd, from.length);
  // One decoder serves every stream of every entry, which reuses its buffers.
  StreamDecoder decoder;
  for (EntryChain chain = FirstEntry(count); chain.number != 0;) {
    EntryHeader entry;
    if (!ReadEntryHeader(bytes, chain.entry, true, &entry))
      return bytes.failed ? Fault::ReadFailed : Fault::BeyondFile;
    if (entry.type == CompactEntryType) {
      // Must hold before anything of the payload is read; the next check likewise ensures that the
      // 32 raw bytes belong to this entry.
      if (!IsWholeEntry(chain.entry, entry.patchsize, from.length)) return Fault::BeyondFile;
      if (!HasPayloadHeader(entry.patchsize)) return Fault::EntryTooShort;
      unsigned char raw[PayloadHeaderSize];
      const int64_t payload = chain.entry + EntryHeaderSize;
      Fault fault = ReadBytes(from, payload, raw, sizeof raw);
      if (fault != Fault::None) return fault;
      const PayloadHeader header = GetPayloadHeader(raw);
      fault = CheckPayloadHeader(header, entry.patchsize, entry.blocks, newfilelimit);
      if (fault != Fault::None) return fault;
      // Every stream takes the dictionary as it stands in front of this
      // entry; the streams differ, so each one's own Append comes after its
      // decoder began.
      int64_t at = payload + StreamsOffset(header);
      for (int s = 0; s < StreamCount; s++) {
        where->stream = Stream(s);
        const bool continues = (header.flags & ContinuesEarlierEntries) != 0;
        fault = decoder.Begin(from, at, header.streams[s], continues ? out->Data(Stream(s)) : nullptr,
                              continues ? out->Size(Stream(s)) : 0);
        // Appended whether or not this entry uses dictionaries itself, as a later entry may
        // continue from it.
        if (fault == Fault::None) fault = out->Append(Stream(s), decoder);
        if (fault != Fault::None) return fault;
        // Moves by the declared coded size, which Finish has just confirmed to be exactly what the
        // stream used.
        at += header.streams[s].coded;
      }
    }
    // Runs for entries of other types too, which are stepped over by their patchsize.
    NextEntry(chain, entry.patchsize);
  }
  return Fault::None;
}

}  // namespace lum::compact
