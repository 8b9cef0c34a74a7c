// The compact coding's codec (the bytes are in compactformat.h): the payload
// header and its checks, one stream's compression, a streaming decoder of one
// stream, and the dictionaries that the earlier compact entries of a patch
// file make. lumdelta codes entries with it, lumfix decodes them.
//
// Everything here returns what happened as a Fault; which message that gets
// is each program's decision. Memory comes from lumalloc (frame.h), so the
// test seams can refuse it; nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "compactformat.h"

namespace lum::compact {

// Why a header, a stream or a chain of entries was refused.
enum class Fault {
  None,
  // The payload header, against its entry (CheckPayloadHeader).
  EntryTooShort,      // patchsize leaves no room for the payload header
  UnknownCodec,       // a codec this reader does not know
  ReservedSet,        // a flag bit other than ContinuesEarlierEntries, or the reserved bytes not 0 (Lzma)
  CodedSizesWrong,    // 20 + header + coded sizes is not patchsize, or a coded size is 0
  NewFileTooLarge,    // the new file's size is above the largest allowed
  DecodedSizesWrong,  // differences + literals is not the new file's size
  StepCountWrong,     // more steps than new bytes, or none for a new file that is not empty
  ControlSizeWrong,   // control bytes outside [3, StepMaxBytes] per step
  // A stream (StreamDecoder).
  CorruptStream,  // the coded bytes are no valid stream
  DecodedShort,   // the stream ends before its declared decoded size
  DecodedLong,    // it holds more than its declared decoded size
  CodedMissing,   // the coded bytes end before the stream does
  CodedLeftOver,  // coded bytes are left behind the stream's end
  // Reading and memory.
  BeyondFile,   // the entry does not lie wholly in the patch file
  ReadFailed,   // a read of the patch file failed
  OutOfMemory,  // no memory for a decoder, a buffer or a dictionary
};

// The stream a fault met, for the faults of streams.
struct Where {
  Stream stream = Control;
  bool earlier = false;  // in an earlier entry, while making the dictionaries
};

struct StreamSize {
  uint32_t decoded = 0;
  uint32_t coded = 0;
};

struct PayloadHeader {
  uint8_t codec = uint8_t(Codec::Lzma);
  uint8_t flags = 0;
  uint16_t reserved = 0;
  uint32_t newsize = 0;
  StreamSize streams[StreamCount];
};

// PayloadHeaderSize bytes at `out` / from `in`.
void PutPayloadHeader(const PayloadHeader& header, unsigned char* out);
PayloadHeader GetPayloadHeader(const unsigned char* in);

// True when an entry of `patchsize` has room for the payload header.
constexpr bool HasPayloadHeader(uint32_t patchsize) {
  return patchsize >= uint32_t(20 + PayloadHeaderSize);
}

// Where the coded streams begin, from the payload's first byte: behind the
// header and the layout.
inline int64_t StreamsOffset(const PayloadHeader& header) {
  return PayloadHeaderSize + int64_t(LayoutSize(header.codec, header.reserved));
}

// The checks of a header read from an entry of `patchsize` bytes with `blocks`
// steps, whose new file may have at most `newfilelimit` bytes: Fault::None
// when every declared size is possible. They come before anything is
// allocated, so a decoder's memory and work follow from sizes that passed
// them: each stream's decoded size is at most the new file's (control: at
// most StepMaxBytes times the steps, which are at most the new file's bytes).
Fault CheckPayloadHeader(const PayloadHeader& header, uint32_t patchsize, uint32_t blocks, uint64_t newfilelimit);

// Where coded bytes come from: a patch file image in memory, or a file read
// by position (pread, which leaves a stream on the same file where it is).
// Nothing at or behind `length` is read.
struct Reader {
  const unsigned char* image = nullptr;  // or nullptr: read `fd`
  int fd = -1;
  int64_t length = 0;
};
Reader ImageReader(const unsigned char* image, int64_t length);
Reader FileReader(int fd, int64_t length);

// Reads `n` bytes at `offset`: None, BeyondFile when they do not all lie in
// front of `length`, ReadFailed when a read fails.
Fault ReadBytes(const Reader& from, int64_t offset, unsigned char* to, size_t n);

// How hard Compress looks for matches in the differences (the other streams
// are coded alike by both). Normal takes about 1 s per MB of differences of an
// executable, Deep about 1.6 s and makes them 8-17 % smaller. The decoder
// does not need to know which one coded a stream.
enum class Effort { Normal, Deep };

// Compresses `size` bytes of stream `kind` with the preset dictionary `dict`
// (`dictsize` bytes, none when 0; only its last DictionaryLimit bytes count)
// into `out` (replacing what it held), with the fixed settings of this codec
// for that kind and effort, on the calling thread: the same bytes on every
// host. None or OutOfMemory.
Fault Compress(Stream kind, const unsigned char* data, size_t size, const unsigned char* dict, size_t dictsize,
               std::vector<unsigned char>* out, Effort effort = Effort::Normal);

// Compress for streams that may be long. Without a preset dictionary, a
// stream above `pieces.threshold` bytes is cut into an even number of pieces
// of at most `pieces.limit` bytes; each piece is compressed with the
// `pieces.overlap` bytes in front of it as its preset dictionary, up to
// `threads` pieces side by side (0: one per core), and the pieces' LZMA2
// chunks are joined into one stream. The decoder reads it as any other: its
// dictionary holds the bytes every piece saw. The pieces follow from the size
// alone, so the bytes are the same for every thread count. With a
// dictionary, the stream stays whole (an entry for a further old version
// draws most of its matches from it). On mariadbd's 26 MB of differences,
// two threads take 0.6 of the time of one stream for 0.1 % more bytes.
struct Pieces {
  size_t threshold = size_t(4) << 20;
  size_t limit = size_t(8) << 20;
  size_t overlap = size_t(1) << 20;
};
Fault CompressLong(Stream kind, const unsigned char* data, size_t size, const unsigned char* dict, size_t dictsize,
                   std::vector<unsigned char>* out, Effort effort, int threads, const Pieces& pieces = Pieces());

// One stream, decoded on demand. Begin checks nothing of the sizes: they
// come from a header that passed CheckPayloadHeader. The decoder holds a
// dictionary of DictionarySize(dictsize, decoded) bytes, a 64 KB buffer of
// decoded bytes and, reading a file, one of coded bytes.
class StreamDecoder {
 public:
  StreamDecoder() = default;
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // The stream of `size` whose coded bytes begin at `offset` of `from`, with
  // the preset dictionary `dict` (copied; none when `dictsize` is 0). `from`
  // must outlive the decoder.
  Fault Begin(const Reader& from, int64_t offset, StreamSize size, const unsigned char* dict, size_t dictsize);

  // The next decoded bytes, at most `most` and at least one while Left() is
  // not 0: their address in the decoder's buffer, valid until the next call.
  Fault Next(size_t most, const unsigned char** bytes, size_t* got);

  // Exactly `n` bytes (at most Left()) into `to`.
  Fault Read(unsigned char* to, size_t n);

  // Decoded bytes not yet handed out.
  uint64_t Left() const { return left_; }

  // Once every declared byte has been handed out: the stream must end there,
  // and its coded bytes with it.
  Fault Finish();

 private:
  struct Coder;
  Fault Decode(unsigned char* to, size_t n);
  Fault Refill();

  Coder* coder_ = nullptr;
  Reader from_;
  int64_t codedat_ = 0;     // file offset of the next coded byte to read
  uint64_t codedleft_ = 0;  // coded bytes not yet read
  uint64_t left_ = 0;       // decoded bytes not yet handed out
  uint64_t undecoded_ = 0;  // declared bytes not yet decoded
  unsigned char* out_ = nullptr;  // decoded bytes, out_[outat_ .. outend_) not yet handed out
  size_t outat_ = 0, outend_ = 0;
  unsigned char* in_ = nullptr;  // coded bytes read from a file
  bool ended_ = false;           // the coder met the stream's end
};

// The dictionaries of an entry that continues the earlier entries: per
// stream, the last DictionaryLimit bytes (or all) of that stream of every
// earlier compact entry, decoded, in chain order.
class Dictionaries {
 public:
  Dictionaries() = default;
  ~Dictionaries();
  Dictionaries(const Dictionaries&) = delete;
  Dictionaries& operator=(const Dictionaries&) = delete;

  const unsigned char* Data(Stream s) const { return data_[s]; }
  size_t Size(Stream s) const { return size_[s]; }

  // Appends the stream `s` of one entry, `decoded` bytes taken from
  // `decoder` (whose Left() they are), keeping only the last
  // DictionaryLimit bytes. Then checks the stream's end (Finish).
  Fault Append(Stream s, StreamDecoder& decoder);

  // Lets go of stream s's bytes (a decoder that began with them holds its
  // own copy).
  void Release(Stream s);

 private:
  unsigned char* data_[StreamCount] = {};  // DictionaryLimit bytes each, allocated at first use
  size_t size_[StreamCount] = {};
};

// Decodes the streams of the compact entries among the first `count` entries
// of the patch file `from` (whose chain begins at offset 12), each with its
// own dictionaries when its flag says so, into `out`. Entries of other types
// are passed over. A file read walks its chain through the working buffer
// (entrychain.h), which must be allocated. On a fault, *where says which
// stream met it.
Fault ReadDictionaries(const Reader& from, uint32_t count, uint64_t newfilelimit, Dictionaries* out, Where* where);

}  // namespace lum::compact
