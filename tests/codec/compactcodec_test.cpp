// The compact codec: streams through Compress and the streaming decoder (from
// memory and from a file, with and without a dictionary), the payload header's
// checks, a decoder's faults on streams that disagree with their sizes, and
// the dictionaries of a chain of entries.
#include "compactcodec.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compactwriter.h"
#include "format.h"
#include "frame.h"
#include "seams.h"
#include "tempdir.h"

namespace {

using lum::compact::Fault;
using lum::compact::PayloadHeader;
using lum::compact::StreamDecoder;
using lumtest::Bytes;

// The pointer leads into b's own storage, so b has to outlive each use of it. An empty Bytes still
// gives a pointer, passed on with a length of 0.
const unsigned char* U(const Bytes& b) { return reinterpret_cast<const unsigned char*>(b.data()); }

// Returns a value, so a failed Compress is recorded with EXPECT (a gtest ASSERT needs a void
// function) and whatever is in out comes back. With no dict argument the stream stands alone.
Bytes Compressed(lum::compact::Stream kind, const Bytes& data, const Bytes& dict = "") {
  std::vector<unsigned char> out;
  EXPECT_EQ(lum::compact::Compress(kind, U(data), data.size(), U(dict), dict.size(), &out), Fault::None);
  return Bytes(out.begin(), out.end());
}

// Decodes `coded` (at offset 3 of an image with bytes around it) declared
// as `decoded` bytes, in pieces of `piece`; returns the first fault, Finish's
// included, and the bytes in *out.
Fault DecodeAll(const Bytes& coded, uint32_t decoded, const Bytes& dict, Bytes* out, size_t piece = 1000,
                uint32_t codedsize = UINT32_MAX) {
  // The reader's end is set just behind coded, so "xyz" lies in memory but outside what may be
  // read. For 40 coded bytes the image has 46 and the reader ends at 43. A decoder that ignored
  // offset 3 would start in "abc".
  const Bytes image = "abc" + coded + "xyz";
  const lum::compact::Reader reader = lum::compact::ImageReader(U(image), int64_t(3 + coded.size()));
  StreamDecoder decoder;
  // UINT32_MAX stands for the true size of coded; another value lets a caller declare a size that
  // disagrees with the bytes, which is how the coded size past the image is tested.
  Fault fault = decoder.Begin(reader, 3, {decoded, codedsize == UINT32_MAX ? uint32_t(coded.size()) : codedsize},
                              U(dict), dict.size());
  out->clear();
  // With decoded 0 the loop does not run at all, and a fault can then come only from Begin or
  // Finish.
  while (fault == Fault::None && decoder.Left() > 0) {
    const unsigned char* bytes;
    size_t got;
    fault = decoder.Next(piece, &bytes, &got);
    out->append(reinterpret_cast<const char*>(bytes), got);
  }
  // Finish is asked only after a clean run, so the first fault is the one returned. It has to be
  // asked: all the declared bytes can be out while the coded side still lacks its end or has bytes
  // left over.
  return fault != Fault::None ? fault : decoder.Finish();
}

// Bytes like a difference stream: mostly zeros, with repeated shifts.
Bytes DifferenceLike(size_t n, uint32_t seed) {
  // Of the 256 byte values, the 20 below 20 give a shift, about 8 per cent if the noise is even.
  // The five multiples of 4 among them become 0xf0 (-16 as a signed byte), the other fifteen 0x10
  // (+16).
  Bytes noise = lumtest::Noise(n, seed), out(n, '\0');
  for (size_t i = 0; i < n; i++)
    if (uint8_t(noise[i]) < 20) out[i] = char(noise[i] & 3 ? 0x10 : 0xf0);
  return out;
}

// Each case is decoded twice over: through Next in pieces from an image, and through one Read from
// a file. The two ways must give the same bytes.
TEST(CompactCodec, StreamsRoundTripFromMemoryAndFromAFile) {
  lumtest::TempDir dir;
  const Bytes text = "the quick brown fox jumps over the lazy dog, again and again; ";
  Bytes repeated;
  while (repeated.size() < 300000) repeated += text + std::to_string(repeated.size());
  // The repeated text has its own length so far written after each copy, so no two copies are
  // followed by the same number and the stream is more than one long match.
  const struct {
    const char* what;
    lum::compact::Stream kind;
    Bytes data, dict;
  } cases[] = {
      {"empty", lum::compact::Control, "", ""},
      {"empty with a dictionary", lum::compact::Literals, "", "dictionary"},
      {"one byte", lum::compact::Literals, "x", ""},
      {"noise across chunks", lum::compact::Literals, lumtest::Noise(200000, 7), ""},
      {"differences", lum::compact::Differences, DifferenceLike(150000, 3), ""},
      {"text with a dictionary", lum::compact::Literals, repeated, repeated.substr(1000, 5000)},
      {"noise with itself as dictionary", lum::compact::Differences, lumtest::Noise(100000, 9),
       lumtest::Noise(100000, 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes coded = Compressed(c.kind, c.data, c.dict);
    // Even empty data makes a stream of at least one byte, which is why a coded size of 0 counts
    // as a fault in the header checks below.
    ASSERT_GE(coded.size(), 1u);
    Bytes out;
    // The last size, 1 MiB, is more than any case holds, so Next is also asked for more than is
    // left.
    for (size_t piece : {size_t(1), size_t(777), size_t(1) << 20}) {
      // One byte at a time is kept for the cases of 0 and 1 bytes; the others have 100000 or more
      // and would need a call for each byte.
      if (piece == 1 && c.data.size() > 20000) continue;
      EXPECT_EQ(DecodeAll(coded, uint32_t(c.data.size()), c.dict, &out, piece), Fault::None);
      EXPECT_EQ(out, c.data);
    }
    // From a file by position, with bytes in front and behind.
    lumtest::WriteFile(dir / "f", "front" + coded + "behind");
    const int fd = open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    StreamDecoder decoder;
    // Unlike the image above, this reader's length takes in the 6 bytes of "behind". Only the
    // declared coded size keeps the decoder from running on into them.
    ASSERT_EQ(decoder.Begin(lum::compact::FileReader(fd, int64_t(5 + coded.size() + 6)), 5,
                            {uint32_t(c.data.size()), uint32_t(coded.size())}, U(c.dict), c.dict.size()),
              Fault::None);
    out.assign(c.data.size(), '\0');
    // For empty data out[0] is the string's terminating null, so the pointer is valid with a
    // length of 0.
    EXPECT_EQ(decoder.Read(reinterpret_cast<unsigned char*>(&out[0]), out.size()), Fault::None);
    EXPECT_EQ(decoder.Finish(), Fault::None);
    EXPECT_EQ(out, c.data);
    close(fd);
  }
}

TEST(CompactCodec, TheDecoderNeedsNotKnowTheEffort) {
  const Bytes data = DifferenceLike(300000, 8), dict = DifferenceLike(1000, 8);
  // DecodeAll is not told the effort: a stream made with either one has to decode from its bytes,
  // its sizes and the dictionary alone.
  for (auto effort : {lum::compact::Effort::Normal, lum::compact::Effort::Deep}) {
    std::vector<unsigned char> coded;
    ASSERT_EQ(lum::compact::Compress(lum::compact::Differences, U(data), data.size(), U(dict), dict.size(), &coded,
                                     effort),
              Fault::None);
    Bytes out;
    EXPECT_EQ(DecodeAll(Bytes(coded.begin(), coded.end()), uint32_t(data.size()), dict, &out), Fault::None);
    // Compared inside EXPECT_TRUE, a mismatch does not print two strings of 300000 bytes.
    EXPECT_TRUE(out == data);
  }
}

TEST(CompactCodec, ADictionaryOfTheSameBytesMakesAStreamSmall) {
  const Bytes data = lumtest::Noise(50000, 11);
  const Bytes alone = Compressed(lum::compact::Literals, data);
  // The data starts 6 bytes into the dictionary, so the coder has to find the match and cannot
  // count on it lying at the front. Noise alone does not shrink and comes out above its 50000
  // bytes.
  const Bytes continued = Compressed(lum::compact::Literals, data, "prefix" + data + "suffix");
  EXPECT_GT(alone.size(), 50000u);
  EXPECT_LT(continued.size(), 200u);
  // Without its dictionary the stream does not decode to the same bytes.
  Bytes out;
  EXPECT_NE(DecodeAll(continued, uint32_t(data.size()), "", &out), Fault::None);
}

TEST(CompactCodec, TheSameBytesEveryTime) {
  // The settings are fixed: one input, one output (patch files compare byte
  // for byte across hosts).
  const Bytes data = DifferenceLike(100000, 5) + lumtest::Noise(3000, 1);
  EXPECT_EQ(Compressed(lum::compact::Differences, data), Compressed(lum::compact::Differences, data));
}

TEST(CompactCodec, LongStreamsAreCodedInPiecesThatDecodeAsOne) {
  // Small pieces, so that many of them are quick to code.
  lum::compact::Pieces small;
  // The sizes go together with the cases below: 40000 bytes are still coded whole, 40001 are not.
  // The overlap of 8000 is longer than the distance of about 5000 at which the test data repeats,
  // so matches can reach over a border.
  small.threshold = 40000, small.limit = 50000, small.overlap = 8000;
  // Blocks that repeat with a change every 5000 bytes: every piece draws
  // matches from the bytes in front of it, across its border.
  auto repeating = [](size_t n) {
    // The first copy is followed by "0" and ends at 5001, the second by "5001" and ends at 10005.
    // The changing number shifts each block a little against the last; resize then cuts the end to
    // exactly n bytes.
    const Bytes block = DifferenceLike(5000, 4);
    Bytes out;
    while (out.size() < n) out += block + std::to_string(out.size());
    out.resize(n);
    return out;
  };
  // The dictionary defaults to none, since a stream with one is not split, as the check further
  // down shows.
  auto coded = [](const Bytes& data, int threads, const lum::compact::Pieces& pieces, const Bytes& dict = "") {
    std::vector<unsigned char> out;
    EXPECT_EQ(lum::compact::CompressLong(lum::compact::Differences, U(data), data.size(), U(dict), dict.size(), &out,
                                         lum::compact::Effort::Normal, threads, pieces),
              Fault::None);
    return Bytes(out.begin(), out.end());
  };
  const struct {
    const char* what;
    size_t size;
    bool whole;  // one piece: the bytes of Compress
  } cases[] = {
      {"at the threshold", 40000, true},
      {"one byte above: two pieces", 40001, false},
      {"three pieces' worth: four", 100001, false},
      {"many pieces", 1000000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes data = repeating(c.size);
    const Bytes one = coded(data, 1, small);
    // Whether the stream was split shows only in its bytes: equal to those of Compress when it was
    // coded whole, different when it was not.
    EXPECT_EQ(one == Compressed(lum::compact::Differences, data), c.whole);
    // The run with one thread is the reference. The borders must follow from the size and the
    // Pieces settings, not from the thread count, or patch files would differ between machines.
    for (int threads : {2, 3, 0}) EXPECT_TRUE(coded(data, threads, small) == one) << threads;
    Bytes out;
    // The decoder gets nothing about the pieces. The 7000 is the size of its output steps and has
    // no tie to the borders.
    EXPECT_EQ(DecodeAll(one, uint32_t(data.size()), "", &out, 7000), Fault::None);
    EXPECT_TRUE(out == data);
  }
  // The sizes a program uses: above 4 MB, pieces.
  const Bytes large = repeating((size_t(4) << 20) + 1);
  const Bytes pieced = coded(large, 2, lum::compact::Pieces());
  EXPECT_FALSE(pieced == Compressed(lum::compact::Differences, large));
  Bytes out;
  EXPECT_EQ(DecodeAll(pieced, uint32_t(large.size()), "", &out, size_t(1) << 20), Fault::None);
  EXPECT_TRUE(out == large);
  // A dictionary keeps the stream whole.
  const Bytes data = repeating(100001), dict = "dictionary";
  // These 100001 bytes are far above the small threshold and were split in the case above; the
  // dictionary alone makes the result equal to that of Compress.
  EXPECT_TRUE(coded(data, 2, small, dict) == Compressed(lum::compact::Differences, data, dict));
  // Memory refused to any piece is the stream's fault.
  lum::seams.alloclimit = 5000;
  std::vector<unsigned char> refused;
  // With two threads at work the refused allocation may happen in either, and the fault must still
  // arrive as the return value.
  EXPECT_EQ(lum::compact::CompressLong(lum::compact::Differences, U(data), data.size(), nullptr, 0, &refused,
                                       lum::compact::Effort::Normal, 2, small),
            Fault::OutOfMemory);
  // The limit is global and would fail later tests if it stayed. The check before it is an EXPECT,
  // so this line is reached even when that check fails.
  lum::seams.alloclimit = SIZE_MAX;
}

TEST(CompactCodec, StreamsThatDisagreeWithTheirSizes) {
  const Bytes data = lumtest::Noise(100, 1) + Bytes(5000, 'a') + lumtest::Noise(3000, 2);
  const Bytes coded = Compressed(lum::compact::Literals, data);
  Bytes corrupt = coded;
  // XOR with 0x55 flips four bits of the middle byte, so the byte is sure to change whatever it
  // was.
  corrupt[coded.size() / 2] = char(corrupt[coded.size() / 2] ^ 0x55);
  const uint32_t n = uint32_t(data.size()), c = uint32_t(coded.size());
  // The data is 100 + 5000 + 3000 = 8100 bytes. Each row bends one side: the declared decoded
  // size, the declared coded size, or the bytes themselves. In "coded size past the image" the 4
  // extra bytes are missing because the reader ends before "xyz".
  const struct {
    const char* what;
    Bytes coded;
    uint32_t decoded, codedsize;
    Fault fault;
  } cases[] = {
      {"declared one byte longer", coded, n + 1, c, Fault::DecodedShort},
      {"declared one byte shorter", coded, n - 1, c, Fault::DecodedLong},
      {"declared empty", coded, 0, c, Fault::DecodedLong},
      {"coded bytes cut", coded.substr(0, c - 10), n, c - 10, Fault::CodedMissing},
      {"end marker cut", coded.substr(0, c - 1), n, c - 1, Fault::CodedMissing},
      {"coded size past the image", coded, n, c + 4, Fault::CodedMissing},
      {"bytes behind the end", coded + "junk", n, c + 4, Fault::CodedLeftOver},
      {"a byte changed", corrupt, n, c, Fault::CorruptStream},
      {"no stream at all", Bytes(40, '\xff'), n, 40, Fault::CorruptStream},
      {"empty coded bytes", "", 0, 0, Fault::CodedMissing},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Bytes out;
    const Fault fault = DecodeAll(k.coded, k.decoded, "", &out, 4096, k.codedsize);
    if (k.fault == Fault::CorruptStream)
      // A changed byte may decode to other bytes without the coder seeing it;
      // then the sizes tell.
      EXPECT_NE(fault, Fault::None);
    else
      EXPECT_EQ(fault, k.fault);
  }
}

TEST(CompactCodec, HeaderBytesRoundTrip) {
  // The codec is left unset, so its default of 1 is tested too. The stream sizes include
  // 0xfffffffe, which would turn negative if it passed through a signed 32-bit value.
  PayloadHeader h;
  h.flags = 1;
  h.newsize = 0x01020304;
  h.streams[0] = {5, 6};
  h.streams[1] = {0x7fffffff, 8};
  h.streams[2] = {9, 0xfffffffe};
  unsigned char bytes[lum::compact::PayloadHeaderSize];
  lum::compact::PutPayloadHeader(h, bytes);
  // The length is given because the expected bytes contain zeros, which would end a plain C
  // string. Numbers are stored high byte first.
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(bytes), 8), Bytes("\x01\x01\x00\x00\x01\x02\x03\x04", 8));
  // Offset 16 is 8 bytes of fixed fields plus 8 for the first stream's two sizes, so the second
  // stream's decoded size begins there.
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(bytes) + 16, 4), Bytes("\x7f\xff\xff\xff", 4));
  const PayloadHeader back = lum::compact::GetPayloadHeader(bytes);
  EXPECT_EQ(back.newsize, h.newsize);
  EXPECT_EQ(back.flags, 1);
  EXPECT_EQ(back.streams[2].coded, 0xfffffffeu);
  EXPECT_EQ(back.streams[1].decoded, 0x7fffffffu);
}

TEST(CompactCodec, HeaderChecks) {
  // A good header: 10 new bytes in 4 steps, 20 + 32 + 3 + 4 + 5 = 64.
  PayloadHeader good;
  // The rules this header keeps: control is 12 bytes, the least for 4 steps at 3 each; the other
  // two streams decode to 6 + 4 = 10, the new size; the coded sizes add 12 to the 52 bytes of
  // headers.
  good.newsize = 10;
  good.streams[0] = {12, 3};
  good.streams[1] = {6, 4};
  good.streams[2] = {4, 5};
  const uint32_t patchsize = 64, blocks = 4;
  struct Case {
    const char* what;
    // The references are, in order, the header, patchsize, the step count and the limit on the new
    // file's size.
    void (*change)(PayloadHeader&, uint32_t&, uint32_t&, uint64_t&);
    Fault fault;
  };
  // Some rows break two rules and so fix the order of the checks. A patchsize of 51 also disagrees
  // with the coded sizes, yet EntryTooShort is wanted; 11 steps would need 33 control bytes where
  // 12 are declared, yet StepCountWrong comes first.
  const Case cases[] = {
      {"good", [](PayloadHeader&, uint32_t&, uint32_t&, uint64_t&) {}, Fault::None},
      {"no room for the header", [](PayloadHeader&, uint32_t& p, uint32_t&, uint64_t&) { p = 51; },
       Fault::EntryTooShort},
      {"codec 0", [](PayloadHeader& h, uint32_t&, uint32_t&, uint64_t&) { h.codec = 0; }, Fault::UnknownCodec},
      {"codec 3", [](PayloadHeader& h, uint32_t&, uint32_t&, uint64_t&) { h.codec = 3; }, Fault::UnknownCodec},
      {"predicted, with a layout of 5 bytes",
       [](PayloadHeader& h, uint32_t& p, uint32_t&, uint64_t&) {
         h.codec = 2;
         // Under codec 2 this field holds the layout's length, and those 5 bytes count in
         // patchsize: 64 + 5 = 69. Under codec 1 it must be 0.
         h.reserved = 5;
         p += 5;
       },
       Fault::None},
      {"predicted, the layout not in patchsize",
       [](PayloadHeader& h, uint32_t&, uint32_t&, uint64_t&) {
         h.codec = 2;
         h.reserved = 5;
       },
       Fault::CodedSizesWrong},
      {"flag bit 1", [](PayloadHeader& h, uint32_t&, uint32_t&, uint64_t&) { h.flags = 3; }, Fault::ReservedSet},
      {"reserved bytes", [](PayloadHeader& h, uint32_t&, uint32_t&, uint64_t&) { h.reserved = 0x100; },
       Fault::ReservedSet},
      {"patchsize one more", [](PayloadHeader&, uint32_t& p, uint32_t&, uint64_t&) { p++; }, Fault::CodedSizesWrong},
      {"patchsize one less", [](PayloadHeader&, uint32_t& p, uint32_t&, uint64_t&) { p--; }, Fault::CodedSizesWrong},
      {"a coded size of 0",
       [](PayloadHeader& h, uint32_t& p, uint32_t&, uint64_t&) {
         // Patchsize falls by the same 4 bytes, so the sum still agrees and the zero itself is
         // what must be refused.
         p -= h.streams[1].coded;
         h.streams[1].coded = 0;
       },
       Fault::CodedSizesWrong},
      {"coded sizes that wrap",
       [](PayloadHeader& h, uint32_t&, uint32_t&, uint64_t&) {
         // The true sum is 2^33 + 12, which cut to 32 bits is 12, the right answer for this
         // patchsize. The check has to add in more than 32 bits.
         h.streams[0].coded = 0xffffffff;
         h.streams[1].coded = 0xffffffff;
         h.streams[2].coded = 14;
       },
       Fault::CodedSizesWrong},
      {"new file above the limit", [](PayloadHeader&, uint32_t&, uint32_t&, uint64_t& l) { l = 9; },
       Fault::NewFileTooLarge},
      {"huge new file",
       [](PayloadHeader& h, uint32_t&, uint32_t&, uint64_t&) {
         h.newsize = 0xffffffff;
         // 0x80000000 + 0x7fffffff is 0xffffffff, so the decoded sizes agree with the new size and
         // only the limit of 0x7fffffff is broken.
         h.streams[1].decoded = 0x80000000;
         h.streams[2].decoded = 0x7fffffff;
       },
       Fault::NewFileTooLarge},
      {"decoded sizes one short", [](PayloadHeader& h, uint32_t&, uint32_t&, uint64_t&) { h.streams[2].decoded--; },
       Fault::DecodedSizesWrong},
      {"decoded sizes one over", [](PayloadHeader& h, uint32_t&, uint32_t&, uint64_t&) { h.streams[1].decoded++; },
       Fault::DecodedSizesWrong},
      {"decoded sizes that wrap 32 bits",
       [](PayloadHeader& h, uint32_t&, uint32_t&, uint64_t&) {
         // 0xfffffffb + 15 is 2^32 + 10, which cut to 32 bits would pass as the 10 bytes of the
         // new file.
         h.streams[1].decoded = 0xfffffffb;
         h.streams[2].decoded = 15;
       },
       Fault::DecodedSizesWrong},
      {"more steps than bytes", [](PayloadHeader&, uint32_t&, uint32_t& b, uint64_t&) { b = 11; },
       Fault::StepCountWrong},
      {"no steps for ten bytes", [](PayloadHeader&, uint32_t&, uint32_t& b, uint64_t&) { b = 0; },
       Fault::StepCountWrong},
      {"control below 3 bytes a step", [](PayloadHeader& h, uint32_t&, uint32_t&, uint64_t&) { h.streams[0].decoded = 11; },
       Fault::ControlSizeWrong},
      {"control above 30 bytes a step",
       [](PayloadHeader& h, uint32_t&, uint32_t&, uint64_t&) { h.streams[0].decoded = 121; }, Fault::ControlSizeWrong},
      {"control at 30 bytes a step", [](PayloadHeader& h, uint32_t&, uint32_t&, uint64_t&) { h.streams[0].decoded = 120; },
       Fault::None},
      {"an empty file",
       [](PayloadHeader& h, uint32_t&, uint32_t& b, uint64_t&) {
         // The coded sizes stay at 3, 4 and 5 and patchsize at 64: an empty stream still has coded
         // bytes. No steps are right here, because there are no bytes to make.
         h.newsize = 0;
         h.streams[0].decoded = h.streams[1].decoded = h.streams[2].decoded = 0;
         b = 0;
       },
       Fault::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row changes fresh copies, so no row sees what an earlier one altered.
    PayloadHeader h = good;
    uint32_t p = patchsize, b = blocks;
    uint64_t limit = 0x7fffffff;
    c.change(h, p, b, limit);
    EXPECT_EQ(lum::compact::CheckPayloadHeader(h, p, b, limit), c.fault);
  }
}

TEST(CompactCodec, DictionariesAreTheEarlierCompactStreamsInChainOrder) {
  // Entries: compact A, a block entry, compact B continuing A, compact C
  // standing alone: the dictionaries in front of entry k are the streams of
  // the compact entries before it.
  const Bytes old1 = lumtest::Noise(3000, 1), old2 = lumtest::Noise(2500, 2), old3 = "x",
              neu = old1.substr(0, 1000) + "literal one" + old1.substr(2000, 500);
  // The first step covers 1000 bytes from the old file and the 11 of "literal one", then skips
  // 1000 old bytes to 2000, where the second step takes 500. That is the 1511 bytes of neu.
  std::vector<lumtest::Step> steps = {{1000, 11, 1000}, {500, 0, 0}};
  lumtest::CompactStreams a = lumtest::StepStreams(old1, neu, steps);
  lumtest::CompactStreams b = lumtest::StepStreams(old2, neu, {{1500, 11, 0}});
  lumtest::CompactStreams c = lumtest::StepStreams(old3, neu, {{0, neu.size(), 0}});
  const lumtest::Entry ea = lumtest::CompactEntry(old1, neu, lumtest::CodeStreams(a, 2, uint32_t(neu.size())));
  // Only B is coded with A's streams as its dictionary, so reading it back works only once A has
  // been decoded. C has none, though its streams still join the dictionaries for later entries.
  const lumtest::Entry eb = lumtest::CompactEntry(old2, neu, lumtest::CodeStreams(b, 1, uint32_t(neu.size()), &a));
  const lumtest::Entry ec = lumtest::CompactEntry(old3, neu, lumtest::CodeStreams(c, 1, uint32_t(neu.size())));
  const lumtest::Entry blocks = lumtest::MakeEntry("abc", "abc", 1, {lumtest::Match(0, 3)});
  const Bytes patch = lumtest::BuildCompactPatchFile({ea, blocks, eb, ec});

  lumtest::TempDir dir;
  lumtest::WriteFile(dir / "p", patch);
  const int fd = open((dir / "p").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(lum::AllocateBuffer());
  for (bool file : {false, true}) {
    const lum::compact::Reader reader = file ? lum::compact::FileReader(fd, int64_t(patch.size()))
                                             : lum::compact::ImageReader(U(patch), int64_t(patch.size()));
    // Count is the number of entries in front. Counts 1 and 2 both give A's streams, since the
    // block entry adds nothing; 3 gives A and B, 4 gives A, B and C.
    for (uint32_t count = 0; count <= 4; count++) {
      SCOPED_TRACE(std::to_string(count) + (file ? " from a file" : " from memory"));
      lum::compact::Dictionaries d;
      lum::compact::Where where;
      ASSERT_EQ(lum::compact::ReadDictionaries(reader, count, lum::MaxFileLength, &d, &where), Fault::None);
      for (int s = 0; s < lum::compact::StreamCount; s++) {
        Bytes want = count >= 1 ? a[s] : "";
        if (count >= 3) want += b[s];
        if (count >= 4) want += c[s];
        EXPECT_EQ(Bytes(reinterpret_cast<const char*>(d.Data(lum::compact::Stream(s))), d.Size(lum::compact::Stream(s))),
                  want);
      }
    }
  }
  // A fault in an earlier entry's stream is reported as its.
  Bytes broken = patch;
  // Offset 11 of the payload header is the low byte of the control stream's decoded size. The 0x40
  // turns 9 into 73, above the most that 2 steps may take, 2 * 30 = 60.
  broken[12 + 24 + 11] ^= 0x40;  // entry A's control stream: 73 bytes declared for 2 steps
  lum::compact::Dictionaries d;
  lum::compact::Where where;
  EXPECT_EQ(lum::compact::ReadDictionaries(lum::compact::ImageReader(U(broken), int64_t(broken.size())), 4,
                                           lum::MaxFileLength, &d, &where),
            Fault::ControlSizeWrong);
  lum::ReleaseBuffer();
  close(fd);
}

TEST(CompactCodec, MemoryThatCannotBeHad) {
  const Bytes data = lumtest::Noise(10000, 3);
  const Bytes coded = Compressed(lum::compact::Literals, data);
  for (size_t limit : {size_t(0), size_t(100), size_t(5000)}) {
    // Three limits, so that the refusal can strike at different allocations; under each one both
    // the decoder and the coder must report it.
    lum::seams.alloclimit = limit;
    Bytes out;
    // DecodeAll's own strings are not held to the limit: its image of over 10000 bytes is built
    // even when the limit is 0.
    EXPECT_EQ(DecodeAll(coded, uint32_t(data.size()), "", &out), Fault::OutOfMemory) << limit;
    std::vector<unsigned char> compressed;
    EXPECT_EQ(lum::compact::Compress(lum::compact::Literals, U(data), data.size(), nullptr, 0, &compressed),
              Fault::OutOfMemory);
    lum::seams.alloclimit = SIZE_MAX;
  }
}

}  // namespace
