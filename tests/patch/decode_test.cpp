// Decoder tests: hand-built block streams, one table per concern. Each case runs
// DecodeBlocks in-process on a patch file that holds one entry and ends the run
// as the driver does, and compares the new file's bytes, or the decoder's
// status and the message and status the run ends with.
#include "seams.h"
#include "decode.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "frame.h"
#include "lumfix.h"
#include "patchwriter.h"
#include "tempdir.h"

namespace {

using lumtest::Bytes;

const Bytes kOld = "ABCDEFGH";

struct Outcome {
  int status;  // -1 when DecodeBlocks returned
  Bytes output;
  std::string printed;
  lumfix::DecodeResult decoded;
  int64_t streamend = -1;  // where a decoding that ended well left the patch file's stream
};

class Decoder : public ::testing::Test {
 protected:
  lumtest::TempDir dir;

  // Largest new file the decoder may write.
  uint64_t newfilelimit = lumfix::DefaultNewFileLimit;
  // Pieces of a few bytes, so that images in memory are read on two threads
  // in many pieces.
  int64_t imagepiece = 3;

  void TearDown() override { lum::seams.alloclimit = SIZE_MAX; }

  // Decodes `stream` as the only entry of a patch file, in coding `type`, with
  // `blocks` blocks, against old file `old`. `tail` is appended to the patch
  // file behind the entry (as later entries would be). Decodes twice, with
  // the sources in memory and read by position block by block, and expects
  // the same outcome of both.
  Outcome Decode(int type, uint32_t blocks, const Bytes& stream, const Bytes& old = kOld, uint32_t bufsize = 0,
                 const Bytes& tail = "") {
    const Outcome loaded = DecodeOnce(type, blocks, stream, old, bufsize, tail, lumfix::DefaultImageLimit);
    const Outcome read = DecodeOnce(type, blocks, stream, old, bufsize, tail, 0);
    EXPECT_EQ(loaded.status, read.status);
    EXPECT_EQ(loaded.output, read.output);
    EXPECT_EQ(loaded.printed, read.printed);
    EXPECT_EQ(int(loaded.decoded.status), int(read.decoded.status));
    EXPECT_EQ(int(loaded.decoded.source), int(read.decoded.source));
    EXPECT_EQ(loaded.streamend, read.streamend);
    return loaded;
  }

  Outcome DecodeOnce(int type, uint32_t blocks, const Bytes& stream, const Bytes& old, uint32_t bufsize,
                     const Bytes& tail, int64_t imagelimit) {
    lumtest::Entry e{uint32_t(old.size()), 0, 0, uint32_t(type), blocks, stream};
    Bytes patch = lumtest::BuildPatchFile({e}) + tail;
    lumtest::WriteFile(dir / "old", old);
    lumtest::WriteFile(dir / "patch", patch);
    // The run holds the files and names, for the driver's reading of the
    // result and its cleanup.
    lumfix::Run run;
    lum::Output stdoutput{stdout};
    run.output = &stdoutput;
    run.oldfile = fopen((dir / "old").c_str(), "rb");
    run.patchfile = fopen((dir / "patch").c_str(), "rb");
    std::string newname = dir / "new";
    run.newfile = fopen(newname.c_str(), "wb");
    run.newfileid = lum::IdentifyOpenFile(fileno(run.newfile), newname.c_str());
    run.newfilename = newname.c_str();
    run.patchfilename = "p.pch";
    run.oldfilename = "o.bin";
    lumfix::DecodeJob job;
    job.patchfile = run.patchfile;
    job.patchfilelength = int64_t(patch.size());
    job.oldfile = run.oldfile;
    job.oldfilelength = int64_t(old.size());
    job.type = uint32_t(type);
    job.blocks = blocks;
    job.patchsize = uint32_t(20 + stream.size());
    job.newfile = run.newfile;
    job.newfilelimit = newfilelimit;
    job.imagelimit = imagelimit;
    job.imagebytesperblock = INT64_MAX;
    job.imagepiece = imagepiece;
    if (bufsize) {
      lum::seams.alloclimit = bufsize;
    }
    EXPECT_TRUE(lum::AllocateBuffer());
    fseek(run.patchfile, 12 + 24, SEEK_SET);

    Outcome out{-1, {}, {}, {}, -1};
    testing::internal::CaptureStdout();
    out.decoded = lumfix::DecodeBlocks(job);
    if (out.decoded.status == lumfix::DecodeStatus::Done) out.streamend = ftello(run.patchfile);
    const bool decoded = lumfix::CheckDecoded(run, out.decoded);
    if (decoded) {
      fclose(run.newfile);
      run.newfile = nullptr;
      out.output = lumtest::ReadFile(newname);
    }
    const lum::Status status = lumfix::Finish(run);
    if (status != lum::Status::Ok) out.status = int(status);
    out.printed = testing::internal::GetCapturedStdout();
    return out;
  }
};

struct Good {
  const char* name;
  int type;
  uint32_t blocks;
  Bytes stream;
  Bytes expected;
};

// Old file ABCDEFGH (8 bytes); the patch file has one entry, so source
// positions 8..11 are the patch file's header and 8 + 12 = 20 is the entry's
// patchsize field, the first byte the range allows for types 1, 2 and 4.
const std::vector<Good> kGood = {
    {"worked example", 1, 3, Bytes("\x84\x00\x03xyz\x84\x00", 8), "ABCDxyzEFGH"},
    {"type 1 relative back", 1, 2, Bytes("\x82\x06" "\x81\xfd\x3f\xfe", 6), "GHG"},
    {"type 1 u24 absolute", 1, 1, Bytes("\x83\xfe\x00\x00\x02", 5), "CDE"},
    {"type 1 u32 absolute", 1, 1, Bytes("\x83\xff\x00\x00\x00\x05", 6), "FGH"},
    {"type 1 u16 length", 1, 1, Bytes("\x00\x00\x03xyz", 6), "xyz"},
    {"type 1 u24 length", 1, 1, Bytes("\x00\x00\x00\x00\x00\x02hi", 8), "hi"},
    {"type 1 zero-length data", 1, 2, Bytes("\x00\x00\x00\x00\x00\x00\x01z", 8), "z"},
    {"type 1 zero-length match moves base", 1, 2, Bytes("\x80\x00\x00\x00\x00\x00\x06\x82\x00", 9), "GH"},
    {"type 2 short length, relative", 2, 1, Bytes("\x83\x40\x02", 3), "CDE"},
    {"type 2 long length", 2, 1, Bytes("\xc0\x03\x40\x00", 4), "ABC"},
    {"type 2 long data length", 2, 1, Bytes("\x40\x02zz", 4), "zz"},
    {"type 2 23-bit absolute", 2, 1, Bytes("\x82\x80\x00\x06", 4), "GH"},
    {"type 2 escape to u32", 2, 1, Bytes("\x82\xff\xff\xff\x00\x00\x00\x01", 8), "BC"},
    {"type 2 look-back B-1", 2, 2, Bytes("\x83\x40\x00" "\xc0\x02\x3f\xff", 7), "ABCCD"},
    {"type 3 near", 3, 2, Bytes("\x81\x00" "\x81\x05", 4), "AG"},
    {"type 3 relative", 3, 2, Bytes("\x82\x06" "\x82\xff\x3f\xf8", 6), "GHAB"},
    {"type 4 near with bit 6 clear", 4, 1, Bytes("\x82\x03", 2), "DE"},
    {"type 4 9-bit relative (bit 6, 253)", 4, 1, Bytes("\xc2\xfd\x40\x01", 4), "BC"},
    {"type 4 u24 absolute", 4, 1, Bytes("\xc1\xfe\x00\x00\x07", 5), "H"},
    {"type 4 u32 absolute", 4, 1, Bytes("\xc1\xff\x00\x00\x00\x00", 6), "A"},
    {"type 4 data ignores bit 6", 4, 1, Bytes("\x42xy", 3), "xy"},
    {"no blocks", 1, 0, Bytes("\x84\x00", 2), ""},
};

TEST_F(Decoder, BlockCodings) {
  for (const Good& c : kGood) {
    Outcome out = Decode(c.type, c.blocks, c.stream);
    EXPECT_EQ(out.status, -1) << c.name << ": " << out.printed;
    EXPECT_EQ(out.output, c.expected) << c.name;
  }
}

// Type 4 forms that need an old file longer than 8 bytes: a near code with bit
// 8 set, and lengths beyond the head byte's six bits.
TEST_F(Decoder, Type4NineBitCodesAndLongLengths) {
  const Bytes old = lumtest::Noise(600, 9);
  const struct {
    const char* name;
    uint32_t blocks;
    Bytes stream;
    Bytes expected;
  } cases[] = {
      // c2: match, bit 6 (bit 8 of the code), length 2; 2c: low bits, code 0x12c = d 300.
      {"near code with bit 8", 1, Bytes("\xc2\x2c", 2), old.substr(300, 2)},
      // c0: match, bit 8, length bits 0; 00 40: u16 length 64; fc: code 0x1fc = d 508.
      {"u16 match length", 1, Bytes("\xc0\x00\x40\xfc", 4), old.substr(508, 64)},
      // 00: data, length bits 0; 00 41: u16 length 65; the 65 literal bytes.
      {"u16 data length", 1, Bytes("\x00\x00\x41", 3) + Bytes(65, 'z'), Bytes(65, 'z')},
  };
  for (const auto& c : cases) {
    Outcome out = Decode(4, c.blocks, c.stream, old);
    EXPECT_EQ(out.status, -1) << c.name << ": " << out.printed;
    EXPECT_EQ(out.output, c.expected) << c.name;
  }
}

TEST_F(Decoder, CopiesFromThePatchFileAndReturns) {
  // Position 8 + 12 is the patch file's byte 12 (patchsize field of the entry,
  // 00 00 00 ..). Entry 2's data, appended behind, sits at offset 12 + 24 + n.
  // Copy 4 bytes at the first byte behind the header, then a data block.
  Bytes stream("\x84\xfe\x00\x00\x14" "\x02ok", 8);
  Outcome out = Decode(1, 2, stream);
  ASSERT_EQ(out.status, -1) << out.printed;
  Bytes patchsize("\x00\x00\x00\x1c", 4);  // 20 + 8
  EXPECT_EQ(out.output, patchsize + "ok");
}

TEST_F(Decoder, BufferSizeDoesNotChangeTheResult) {
  Bytes big(1000, 'q');
  Bytes stream = lumtest::EncodeStream(1, {lumtest::Data(big), lumtest::Match(0, 8), lumtest::Data(big)});
  for (uint32_t size : {409600u, 100u, 12u}) {
    Outcome out = Decode(1, 3, stream, kOld, size);
    ASSERT_EQ(out.status, -1) << size << out.printed;
    EXPECT_EQ(out.output, big + kOld + big) << size;
    lum::seams.alloclimit = SIZE_MAX;
  }
}

struct Bad {
  const char* name;
  int type;
  uint32_t blocks;
  Bytes stream;
  lumfix::DecodeResult decoded;  // what the decoder says
  std::string message;           // what the run prints for it
};

using lumfix::DecodeStatus;
using lumfix::MatchSource;

const lumfix::DecodeResult kOutOfRange{DecodeStatus::PositionOutOfRange};
const lumfix::DecodeResult kStreamCut{DecodeStatus::StreamReadFailed};
const lumfix::DecodeResult kOldFileShort{DecodeStatus::SourceReadFailed, MatchSource::OldFile};
const lumfix::DecodeResult kPatchFileShort{DecodeStatus::SourceReadFailed, MatchSource::PatchFile};

const std::string kRange = "Bad patchfile p.pch (position out of range)\n";
const std::string kReadPatch = "Error while reading p.pch\n";
const std::string kReadOld = "Error while reading o.bin\n";

const std::vector<Bad> kBad = {
    {"last old byte, length 2 runs past the old file", 1, 1, Bytes("\x82\x07", 2), kOldFileShort, kReadOld},
    {"type 3 at old size", 3, 1, Bytes("\x81\x08", 2), kOutOfRange, kRange},
    // With one entry the bound is old size + 16 = 24, whatever the stream's length.
    {"type 1 at the range bound", 1, 1, Bytes("\x81\xfe\x00\x00\x18", 5), kOutOfRange, kRange},
    {"type 2 at the range bound", 2, 1, Bytes("\x81\x80\x00\x18", 4), kOutOfRange, kRange},
    {"negative relative position", 1, 1, Bytes("\x81\xfd\x00\x00", 4), kOutOfRange, kRange},
    {"u32 absolute far away", 4, 1, Bytes("\xc1\xff\xff\xff\xff\xff", 6), kOutOfRange, kRange},
    {"head byte beyond the end", 1, 2, Bytes("\x81\x00", 2), kStreamCut, kReadPatch},
    {"length field beyond the end", 1, 1, Bytes("\x00\x00", 2), kStreamCut, kReadPatch},
    {"position code beyond the end", 1, 1, Bytes("\x81", 1), kStreamCut, kReadPatch},
    {"type 2 u24 beyond the end", 2, 1, Bytes("\x81\x80\x00", 3), kStreamCut, kReadPatch},
    {"literal bytes beyond the end", 1, 1, Bytes("\x05xy", 3), kStreamCut, kReadPatch},
    {"billions of zero-length blocks", 1, 0xffffffffu, Bytes("\x80\x00\x00\x00\x00\x00\x00", 7), kStreamCut,
     kReadPatch},
    {"patch-file copy past its end", 1, 1, Bytes("\xff\xfe\x00\x00\x15", 5), kPatchFileShort, kReadPatch},
};

TEST_F(Decoder, FailuresEndWithTheirMessageAndRemoveTheNewFile) {
  for (const Bad& c : kBad) {
    Outcome out = Decode(c.type, c.blocks, c.stream);
    EXPECT_EQ(int(out.decoded.status), int(c.decoded.status)) << c.name;
    if (c.decoded.status == DecodeStatus::SourceReadFailed) {
      EXPECT_EQ(int(out.decoded.source), int(c.decoded.source)) << c.name;
    }
    EXPECT_EQ(out.status, 15) << c.name;
    EXPECT_EQ(out.printed, c.message + "\nFile " + (dir / "new") + " deleted.\n") << c.name;
    EXPECT_FALSE(lumtest::FileExists(dir / "new")) << c.name;
  }
}

TEST_F(Decoder, UnknownCodingsAreRefusedBeforeAnyBlockIsRead) {
  for (int type : {0, 5, 255}) {
    Outcome out = Decode(type, 1, Bytes("\x01z", 2));
    EXPECT_EQ(int(out.decoded.status), int(DecodeStatus::UnknownBlockCoding)) << type;
    EXPECT_EQ(out.printed, "Bad patchfile (illegal block type)\nFile " + (dir / "new") + " deleted.\n") << type;
  }
}

TEST_F(Decoder, RangeBoundCountsWhatFollowsTheEntry) {
  // Bound = old size + patch size - patchsize: 24 for a lone entry, and 5 more
  // when 5 bytes (a later entry, say) follow it.
  const struct {
    uint32_t position;
    Bytes tail;
    bool ok;
  } cases[] = {{23, "", true}, {24, "", false}, {28, "HELLO", true}, {29, "HELLO", false}};
  for (const auto& c : cases) {
    Bytes stream = Bytes("\x81\xfe\x00\x00", 4) + char(c.position);
    Outcome out = Decode(1, 1, stream, kOld, 0, c.tail);
    EXPECT_EQ(out.status, c.ok ? -1 : 15) << c.position << out.printed;
    if (!c.ok) {
      EXPECT_EQ(out.printed.substr(0, kRange.size()), kRange);
    }
  }
}

TEST_F(Decoder, OutputBeyondTheFileLimitIsRefused) {
  Bytes stream = Bytes("\x06") + "abcdef" + "\x06" + "ghijkl";
  newfilelimit = 10;
  Outcome out = Decode(1, 2, stream);
  EXPECT_EQ(int(out.decoded.status), int(DecodeStatus::NewFileTooLarge));
  EXPECT_EQ(out.status, 15);
  EXPECT_EQ(out.printed.substr(0, 40), "Bad patchfile p.pch (new file too large)");
  EXPECT_FALSE(lumtest::FileExists(dir / "new"));
}

// Decodes a one-entry type-1 patch file of `blocks` blocks onto the full
// device, and returns the decoder's status and errno after it. (The fixture's
// Decode would remove the new file it opened, which must not be /dev/full.)
std::pair<DecodeStatus, int> DecodeOntoFullDevice(const lumtest::TempDir& dir, const Bytes& old, uint32_t blocks,
                                                  const Bytes& stream, int64_t imagelimit) {
  const Bytes patch = lumtest::BuildPatchFile({{uint32_t(old.size()), 0, 0, 1, blocks, stream}});
  lumtest::WriteFile(dir / "old", old);
  lumtest::WriteFile(dir / "patch", patch);
  EXPECT_TRUE(lum::AllocateBuffer());
  FILE* oldfile = fopen((dir / "old").c_str(), "rb");
  FILE* patchfile = fopen((dir / "patch").c_str(), "rb");
  FILE* full = fopen("/dev/full", "wb");
  lumfix::DecodeJob job;
  job.patchfile = patchfile;
  job.patchfilelength = int64_t(patch.size());
  job.oldfile = oldfile;
  job.oldfilelength = int64_t(old.size());
  job.type = 1;
  job.blocks = blocks;
  job.patchsize = uint32_t(20 + stream.size());
  job.newfile = full;
  job.imagelimit = imagelimit;
  job.imagebytesperblock = INT64_MAX;
  fseek(patchfile, 12 + 24, SEEK_SET);
  errno = 0;
  const lumfix::DecodeResult result = lumfix::DecodeBlocks(job);
  const int error = errno;
  fclose(full);
  fclose(patchfile);
  fclose(oldfile);
  lum::ReleaseFrame();
  return {result.status, error};
}

// Short blocks' bytes gather in a buffer, and long ones go to the stream as
// they are. Each stream below does both (short matches that fill the buffer
// more than once, or a long literal), and gives the new file's bytes. Followed
// by a position out of range and written to a full device, the failed write
// of earlier bytes still comes first: the later block's failure is not what
// the decoding reports, and errno is the write's.
TEST_F(Decoder, GatheredWritesKeepTheOrderOfBytesAndFailures) {
  FILE* probe = fopen("/dev/full", "wb");
  if (probe == nullptr) GTEST_SKIP() << "no /dev/full";
  fclose(probe);
  imagepiece = 4096;
  const Bytes old(200, 'o');
  std::vector<lumtest::Block> shortmatches;
  Bytes shortbytes;
  for (uint32_t i = 0; i < 4000; i++) {
    shortmatches.push_back(lumtest::Match(i % 100, 100));
    shortbytes += old.substr(i % 100, 100);
  }
  const std::vector<lumtest::Block> longliteral = {lumtest::Data(Bytes(300000, 'x')), lumtest::Match(3, 7)};
  const Bytes longbytes = Bytes(300000, 'x') + old.substr(3, 7);
  const struct {
    const std::vector<lumtest::Block>* blocks;
    const Bytes* expected;
  } cases[] = {{&shortmatches, &shortbytes}, {&longliteral, &longbytes}};
  for (const auto& c : cases) {
    const uint32_t count = uint32_t(c.blocks->size());
    // Decode compares the images in memory with the reads by position.
    const Outcome out = Decode(1, count, lumtest::EncodeStream(1, *c.blocks), old);
    EXPECT_EQ(out.status, -1) << count << " blocks: " << out.printed;
    EXPECT_TRUE(out.output == *c.expected) << count << " blocks";

    std::vector<lumtest::Block> failing = *c.blocks;
    failing.push_back(lumtest::Match(5000, 10));  // beyond the old file and the patch file
    failing.push_back(lumtest::Match(0, 1));      // never reached
    const Bytes stream = lumtest::EncodeStream(1, failing);
    for (int64_t imagelimit : {lumfix::DefaultImageLimit, int64_t(0)}) {
      const auto [status, error] = DecodeOntoFullDevice(dir, old, uint32_t(failing.size()), stream, imagelimit);
      EXPECT_EQ(int(status), int(DecodeStatus::WriteFailed)) << count << " blocks, image limit " << imagelimit;
      EXPECT_EQ(error, ENOSPC) << count << " blocks, image limit " << imagelimit;
    }
  }
}

}  // namespace
