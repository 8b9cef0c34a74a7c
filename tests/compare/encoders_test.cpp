// Block encoders: the length fields and position codes byte for byte, the
// encoding loop (data runs, counting, relative base), the progress display and
// the verbose listing, and the internal errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "blockfields.h"
#include "encode1.h"
#include "encode3.h"
#include "encodequick.h"
#include "match.h"
#include "messages.h"
#include "run.h"
#include "state_fixture.h"

namespace {

using Bytes = std::string;

using lumtest::Contents;
using lumtest::Written;

class Encoders : public lumtest::CompareState {
 protected:
  struct Result {
    Bytes stream;
    int64_t size;
    int32_t blocks;
    std::string printed;
  };

  template <typename Encoder>
  Result Encode(Encoder encoder) {
    FILE* file = tmpfile();
    stream.size = 20;
    stream.blocks = 77;
    lumdelta::ResetPass(pass, pass.mingain, pass.minlength);
    const std::string printed = Printed([&] { encoder(sources, pass, stream, file); });
    EXPECT_FALSE(pass.failure.failed) << pass.failure.printed;
    Result r{Contents(file), stream.size, stream.blocks, printed};
    fclose(file);
    EXPECT_EQ(r.size, 20 + int64_t(r.stream.size()));
    return r;
  }

  lumdelta::EncodedStream stream;
};

TEST(BlockFields, LengthFields) {
  const struct {
    unsigned head;
    int32_t shortmax;
    int32_t n;
    Bytes expected;
  } cases[] = {
      {0x00, 127, 1, Bytes("\x01", 1)},
      {0x00, 127, 127, Bytes("\x7f", 1)},
      {0x00, 127, 128, Bytes("\x00\x00\x80", 3)},
      {0x00, 127, 65535, Bytes("\x00\xff\xff", 3)},
      {0x00, 127, 65536, Bytes("\x00\x00\x00\x01\x00\x00", 6)},
      {0x00, 127, 0xffffff, Bytes("\x00\x00\x00\xff\xff\xff", 6)},
      {0x80, 127, 127, Bytes("\xff", 1)},
      {0x80, 127, 128, Bytes("\x80\x00\x80", 3)},
      {0x80, 127, 1000, Bytes("\x80\x03\xe8", 3)},
      {0x80, 127, 65536, Bytes("\x80\x00\x00\x01\x00\x00", 6)},
      {0xc0, 63, 63, Bytes("\xff", 1)},  // type 4 with the ninth position bit
      {0xc0, 63, 64, Bytes("\xc0\x00\x40", 3)},
  };
  for (const auto& c : cases) {
    int32_t bytes = 0;
    const Bytes out = Written([&](FILE* f) { bytes = lumdelta::WriteLengthField(f, c.head, c.shortmax, c.n); });
    EXPECT_EQ(out, c.expected) << std::hex << c.head << " " << std::dec << c.n;
    EXPECT_EQ(bytes, int32_t(c.expected.size())) << c.n;
  }
}

class PositionCodes : public lumtest::CompareState {};

TEST_F(PositionCodes, QuickAndType3) {
  const int kError = -1;
  const struct {
    bool type3;
    int64_t d;
    Bytes expected;  // empty: internal error
  } cases[] = {
      {false, 0, Bytes("\x00", 1)},
      {false, 254, Bytes("\xfe", 1)},
      {false, 255, ""},
      {false, -1, ""},
      {true, 0, Bytes("\x00", 1)},
      {true, 254, Bytes("\xfe", 1)},
      {true, 255, Bytes("\xff\x40\xff", 3)},
      {true, -1, Bytes("\xff\x3f\xff", 3)},
      {true, -16384, Bytes("\xff\x00\x00", 3)},
      {true, 49150, Bytes("\xff\xff\xfe", 3)},
      {true, 49151, ""},
      {true, -16385, ""},
  };
  for (const auto& c : cases) {
    int32_t bytes = kError;
    const Bytes out = Written([&](FILE* f) {
      bytes = c.type3 ? lumdelta::WritePositionCode3(f, c.d) : lumdelta::WriteNearOffsetQuick(f, c.d);
    });
    if (c.expected.empty()) {
      // Nothing is written; the encoder stops its pass with the internal
      // error, and the driver ends the run with it.
      EXPECT_EQ(bytes, 0) << c.d;
      EXPECT_EQ(out, "") << c.d;
      lumdelta::ResetPass(pass, 3, 10);
      lum::Fail(pass.failure, lumdelta::message::InternalError, c.type3 ? "1" : "2");
      lumdelta::Run run;
      EXPECT_FALSE(lumdelta::AdoptPassFailure(run, pass)) << c.d;
      EXPECT_EQ(run.failure.status, lum::Status::Failed) << c.d;
      EXPECT_EQ(run.failure.printed, std::string("\naborted - internal error #") + (c.type3 ? "1" : "2") + "\n")
          << c.d;
    } else {
      EXPECT_EQ(out, c.expected) << c.type3 << " " << c.d;
      EXPECT_EQ(bytes, int32_t(c.expected.size())) << c.d;
    }
  }
}

TEST_F(Encoders, EmptyNewFileWritesNoBlockAndNoProgress) {
  Load("some old file", "");
  for (auto encoder : {lumdelta::EncodeQuick, lumdelta::EncodeType3}) {
    Result r = Encode(encoder);
    EXPECT_EQ(r.stream, "");
    EXPECT_EQ(r.blocks, 0);
    EXPECT_EQ(r.printed, "");
  }
}

TEST_F(Encoders, OneByteWithoutMatch) {
  Load("", "x");
  passoutput.listblocks = true;
  Result r = Encode(lumdelta::EncodeQuick);
  EXPECT_EQ(r.stream, "\x01x");
  EXPECT_EQ(r.blocks, 1);
  EXPECT_EQ(r.printed, "       0 data:         1 byte \n");
}

TEST_F(Encoders, MatchDataMatchMeasuresFromTheFirstMatchsEnd) {
  // Old: A B C, new: A ! C. After A (0..19) the base is 20, so C at 40 is d = 20.
  const Bytes a = "abcdefghijklmnopqrst", b = "ABCDEFGHIJKLMNOPQRST", c = "0123456789=+-*/<>?@_";
  Load(a + b + c, a + "!" + c);
  passoutput.listblocks = true;
  for (auto encoder : {lumdelta::EncodeQuick, lumdelta::EncodeType3}) {
    pass.cache = lumdelta::MatchCache{};
    Result r = Encode(encoder);
    EXPECT_EQ(r.stream, Bytes("\x94\x00" "\x01!" "\x94\x14", 6));
    EXPECT_EQ(r.blocks, 3);
    EXPECT_EQ(r.printed,
              "       0 match:       20 bytes from position        0 in old\n"
              "      20 data:         1 byte \n"
              "      21 match:       20 bytes from position       40 in old\n");
  }
}

TEST_F(Encoders, Type3CodesABackwardMatchAsARelativeOffset) {
  // Old: A B, new: B A. B at 20 (d = 20), then A at 0 with the base at 40: d = -40.
  const Bytes a = "abcdefghijklmnopqrst", b = "ABCDEFGHIJKLMNOPQRST";
  Load(a + b + std::string(20, '%'), b + a);
  Result r = Encode(lumdelta::EncodeType3);
  EXPECT_EQ(r.stream, Bytes("\x94\x14" "\x94\xff\x3f\xd8", 6));
  EXPECT_EQ(r.blocks, 2);
}

TEST_F(Encoders, LongMatchAtDistanceZero) {
  Bytes file;
  for (int i = 0; i < 1000; i++) file += char('a' + (i * 7 + i / 26) % 26);
  Load(file + std::string(20, '%'), file);
  Result r = Encode(lumdelta::EncodeQuick);
  EXPECT_EQ(r.stream, Bytes("\x80\x03\xe8\x00", 4));
  EXPECT_EQ(r.size, 24);
}

TEST_F(Encoders, DataRunsEndAtTheLongestBlock) {
  const Bytes neu(0x1000000, 'q');  // 16,777,216 bytes, no old file to match
  Load("", neu);
  Result r = Encode(lumdelta::EncodeQuick);
  EXPECT_EQ(r.blocks, 2);
  ASSERT_EQ(r.stream.size(), 6 + 0xffffffu + 2);
  EXPECT_EQ(r.stream.substr(0, 6), Bytes("\x00\x00\x00\xff\xff\xff", 6));
  EXPECT_EQ(r.stream.substr(6 + 0xffffff), "\x01q");
}

// Data runs pass over the positions that cannot match in one go: with no
// window at all, and with a window whose q-grams reject every position.
// Quick mode, and types 1 and 3 with the index, pass over the positions their
// filters reject at once (an old file of other bytes): every figure is shown
// all the same.
TEST_F(Encoders, ProgressShowsEachPercentOnceAndNeverReaches100) {
  std::string expected;
  char line[8];
  for (int percent = 0; percent < 100; percent++) {
    snprintf(line, sizeof line, "\r%3d%%", percent);
    expected += line;
  }
  for (const std::string& old : {std::string(), std::string(400, 'y')}) {
    for (const int type : {0, 1, 3}) {
      Load(old, std::string(300, 'x'));
      if (type != 0) {
        ASSERT_TRUE(BuildIndex(false));
      }
      const auto encode = [&] {
        return type == 0 ? Encode(lumdelta::EncodeQuick)
                         : type == 1 ? Encode(lumdelta::EncodeType1) : Encode(lumdelta::EncodeType3);
      };
      passoutput.listblocks = false;
      Result r = encode();
      EXPECT_EQ(r.printed, expected) << old.size() << " type " << type;
      passoutput.listblocks = true;
      r = encode();
      EXPECT_EQ(r.printed, "       0 data:       300 bytes\n") << old.size() << " type " << type;
    }
  }
}

}  // namespace
