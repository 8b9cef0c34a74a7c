// Block types 1, 2 and 4: the full match finder's walks, costs, selection and
// cap, and the encoders' length fields and position codes byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "encode1.h"
#include "encode2.h"
#include "encode4.h"
#include "findfull.h"
#include "lists.h"
#include "match.h"
#include "state_fixture.h"

namespace {

using Bytes = std::string;
using lumdelta::MatchInfo;

using lumtest::Written;

TEST(Type1Codes, PositionForms) {
  const struct {
    int64_t d;
    int32_t position;
    Bytes expected;
  } cases[] = {
      {0, 0, Bytes("\x00", 1)},
      {252, 252, Bytes("\xfc", 1)},
      {253, 253, Bytes("\xfd\x40\xfd", 3)},
      {-1, 99, Bytes("\xfd\x3f\xff", 3)},
      {-16384, 0, Bytes("\xfd\x00\x00", 3)},
      {49150, 49150, Bytes("\xfd\xff\xfe", 3)},
      {49151, 0x123456, Bytes("\xfe\x12\x34\x56", 4)},
      {-16385, 0xffffff, Bytes("\xfe\xff\xff\xff", 4)},
      {100000, 16777216, Bytes("\xff\x01\x00\x00\x00", 5)},
  };
  for (const auto& c : cases) {
    int32_t n = 0;
    Bytes got = Written([&](FILE* f) { n = lumdelta::WritePositionCode1(f, c.d, c.position); });
    EXPECT_EQ(got, c.expected) << "d " << c.d;
    EXPECT_EQ(n, int32_t(got.size()));
  }
}

TEST(Type2Codes, LengthsAndPositions) {
  const struct {
    bool match;
    int32_t n;
    Bytes expected;
  } lengths[] = {
      {true, 63, Bytes("\xbf", 1)},       {true, 64, Bytes("\xc0\x40", 2)},
      {false, 63, Bytes("\x3f", 1)},      {false, 64, Bytes("\x40\x40", 2)},
      {false, 16383, Bytes("\x7f\xff", 2)}, {true, 16383, Bytes("\xff\xff", 2)},
  };
  for (const auto& c : lengths) {
    Bytes got = Written([&](FILE* f) { lumdelta::WriteLengthField2(f, c.match, c.n); });
    EXPECT_EQ(got, c.expected) << c.match << " " << c.n;
  }
  const struct {
    int64_t d;
    int32_t position;
    Bytes expected;
  } positions[] = {
      {0, 500, Bytes("\x40\x00", 2)},
      {-16384, 0, Bytes("\x00\x00", 2)},
      {16383, 16383, Bytes("\x7f\xff", 2)},
      {16384, 20000, Bytes("\x80\x4e\x20", 3)},
      {-16385, 8388606, Bytes("\xff\xff\xfe", 3)},
      {100000, 8388607, Bytes("\xff\xff\xff\x00\x7f\xff\xff", 7)},
  };
  for (const auto& c : positions) {
    int32_t n = 0;
    Bytes got = Written([&](FILE* f) { n = lumdelta::WritePositionCode2(f, c.d, c.position); });
    EXPECT_EQ(got, c.expected) << "d " << c.d;
    EXPECT_EQ(n, int32_t(got.size()));
  }
}

TEST(Type4Codes, NinthBitRidesInTheHeadByte) {
  const struct {
    int32_t length;
    int64_t d;
    int32_t position;
    Bytes expected;
  } cases[] = {
      {10, 300, 300, Bytes("\xca\x2c", 2)},
      {10, 255, 255, Bytes("\x8a\xff", 2)},
      {10, 508, 508, Bytes("\xca\xfc", 2)},
      {10, 509, 509, Bytes("\xca\xfd\x41\xfd", 4)},
      {10, -1, 7, Bytes("\xca\xfd\x3f\xff", 4)},
      {64, 5, 5, Bytes("\x80\x00\x40\x05", 4)},
      {70000, 0, 0, Bytes("\x80\x00\x00\x01\x11\x70\x00", 7)},
      {3, 60000, 0x10000, Bytes("\xc3\xfe\x01\x00\x00", 5)},
      {3, 60000, 0x1000000, Bytes("\xc3\xff\x01\x00\x00\x00", 6)},
  };
  for (const auto& c : cases) {
    int32_t n = 0;
    Bytes got = Written([&](FILE* f) { n = lumdelta::WriteMatch4(f, c.length, c.d, c.position); });
    EXPECT_EQ(got, c.expected) << "length " << c.length << " d " << c.d;
    EXPECT_EQ(n, int32_t(got.size()));
  }
}

TEST(FullFinderCosts, Tables) {
  const int64_t relativebase = 1000;
  const struct {
    int32_t type;
    bool patch;
    int32_t length;
    int64_t position;
    int32_t cost;
  } cases[] = {
      // Old file: exactly the block the encoder writes.
      {1, false, 5, 1000, 2},           {1, false, 6, 999, 4},
      {1, false, 3, 1300, 4},           {4, false, 3, 1300, 2},
      {4, false, 3, 1509, 4},           {1, false, 200, 1000, 4},
      {1, false, 70000, 1000 + 0xbfff, 10},  // 6-byte length, u24 absolute
      {1, false, 3, 0x1000000, 6},      {2, false, 63, 1000 - 0x4000, 3},
      {2, false, 64, 1000 + 0x3fff, 4}, {2, false, 0x3fff, 1000 + 0x4000, 5},
      {2, false, 3, 0x7fffff, 5},       // written as 7, estimated as 4
      // Patch file: a table of its own.
      {1, true, 100, 0x3fffff, 4},      {1, true, 100, 1000, 2},
      {1, true, 128, 0x400000, 7},      {2, true, 0x3fff, 1000 + 0x3fff, 3},
      {2, true, 63, 1000, 2},           {2, true, 64, 0x400000, 9},
      {4, true, 63, 1000, 3},           {4, true, 64, 0x3fffff, 7},
  };
  for (const auto& c : cases) {
    int32_t got = c.patch ? lumdelta::PatchFileCost(c.type, c.length, c.position, relativebase)
                          : lumdelta::OldFileCost(c.type, c.length, c.position, relativebase);
    EXPECT_EQ(got, c.cost) << "type " << c.type << (c.patch ? " patch" : " old") << " length " << c.length
                           << " position " << c.position;
  }
}

class FullFinder : public lumtest::CompareState {
 protected:
  // Loads the files and builds the lists as the driver would for MODE 1.
  void Prepare(const Bytes& old, const Bytes& neu, const Bytes& patch = "") {
    Load(old, neu, patch);
    BuildLists();
  }

  std::pair<int32_t, int32_t> Ask(int32_t type, int32_t newposition, int32_t relativebase) {
    pass.newposition = newposition;
    pass.relativebase = relativebase;
    const MatchInfo* m = lumdelta::FindFull(sources, pass, type);
    return m ? std::make_pair(m->length, m->position) : std::make_pair(-1, -1);
  }
};

TEST_F(FullFinder, AcceptanceByGain) {
  // "HELLO" at 0 and "WORLDX" at 500; new file asks for each.
  Bytes old = "HELLO" + Bytes(495, '.') + "WORLDX" + Bytes(100, ',');
  Prepare(old, "HELLO!WORLDX!");
  pass.mingain = 3;
  EXPECT_EQ(Ask(1, 0, 0), std::make_pair(5, 0));    // near offset: cost 2, gain 3
  pass.cache = lumdelta::MatchCache{};
  EXPECT_EQ(Ask(1, 6, 0), std::make_pair(-1, -1));  // relative offset: cost 4, gain 2
  pass.cache = lumdelta::MatchCache{};
  EXPECT_EQ(Ask(4, 6, 0), std::make_pair(6, 500));  // type 4's near range reaches d = 500: cost 2
  pass.mingain = 0;
  pass.cache = lumdelta::MatchCache{};
  EXPECT_EQ(Ask(1, 6, 0), std::make_pair(6, 500));  // VARY -3 takes gain 2
  // Fewer than 3 bytes left never match, whatever the threshold.
  pass.cache = lumdelta::MatchCache{};
  EXPECT_EQ(Ask(1, 11, 0), std::make_pair(-1, -1));
}

TEST_F(FullFinder, OldFileBeatsPatchFileOfEqualGain) {
  // The same 20 bytes in the old file (near, cost 2) and in the patch file at
  // offset 12 (position 50 + 12 = 62, within 0x3fff of the base: cost 2).
  const Bytes text = "a sentence to share.";
  Bytes old = text + Bytes(30, '-');
  Prepare(old, text + "?", Bytes(12, 'H') + text + "#");
  EXPECT_EQ(Ask(1, 0, 0), std::make_pair(20, 0));
  // One byte more in the patch file gives it the greater gain.
  pass.cache = lumdelta::MatchCache{};
  Prepare(old, text + "?", Bytes(12, 'H') + text + "?");
  EXPECT_EQ(Ask(1, 0, 0), std::make_pair(21, 62));
}

TEST_F(FullFinder, TypeTwoCapAndThePatchWalkAfterAnEarlyEnd) {
  // Old file: a run of 'z' far before the relative base (cost 2 + 3 = 5).
  // Patch file: the same run near the base (cost 9 - 4 - 2 = 3) takes over.
  const Bytes run(0x5000, 'z');
  Bytes old = run + Bytes(0x8000, '.');
  Bytes patch = Bytes(12, 'H') + run;
  Prepare(old, run, patch);
  const int32_t base = int32_t(old.size()) + 12;
  EXPECT_EQ(Ask(2, 0, base), std::make_pair(0x3fff, base));
  // Without the patch file, the old file's run, cut at the cap.
  Prepare(old, run);
  pass.cache = lumdelta::MatchCache{};
  EXPECT_EQ(Ask(2, 0, 0x8000), std::make_pair(0x3fff, 0));
  // Types 1 and 4 measure up to the end of the new file.
  pass.cache = lumdelta::MatchCache{};
  EXPECT_EQ(Ask(1, 0, 0), std::make_pair(0x5000, 0));
}

TEST_F(FullFinder, CachedAnswerAtTheSamePosition) {
  Prepare("abcde", "abcde");
  EXPECT_EQ(Ask(1, 0, 0), std::make_pair(5, 0));
  // The cache answers at the same position, even with another base.
  EXPECT_EQ(Ask(1, 0, 100000), std::make_pair(5, 0));
  pass.cache = lumdelta::MatchCache{};
  EXPECT_EQ(Ask(1, 0, 100000), std::make_pair(-1, -1));  // u24 absolute: cost 5, gain 0
}

// The encoders over whole files: the only-copies flag, type 2's data runs and the
// verbose line of a patch-file source.
class Coders : public lumtest::CompareState {
 protected:
  struct Result {
    Bytes stream;
    std::string printed;
  };
  template <typename Encoder>
  Result Encode(const Bytes& old, const Bytes& neu, const Bytes& patch, Encoder encoder) {
    Load(old, neu, patch);
    BuildLists();
    stream = lumdelta::EncodedStream{};
    stream.size = 20;
    Result r;
    FILE* file = tmpfile();
    lumdelta::ResetPass(pass, pass.mingain, pass.minlength);
    r.printed = Printed([&] { encoder(sources, pass, stream, file); });
    EXPECT_FALSE(pass.failure.failed) << pass.failure.printed;
    r.stream = lumtest::Contents(file);
    fclose(file);
    EXPECT_EQ(stream.size, 20 + int64_t(r.stream.size()));
    return r;
  }

  lumdelta::EncodedStream stream;
};

TEST_F(Coders, OnlyCopiesFlagOfTypeOne) {
  const Bytes old = "0123456789abcdefghij0123456789";
  Encode(old, old.substr(10) + old.substr(0, 10), "", lumdelta::EncodeType1);
  EXPECT_TRUE(stream.onlycopies);  // pieces in another order, no data
  Encode(old, old + "!", "", lumdelta::EncodeType1);
  EXPECT_FALSE(stream.onlycopies);
  Encode(old, "", "", lumdelta::EncodeType1);
  EXPECT_TRUE(stream.onlycopies);
  EXPECT_EQ(stream.blocks, 0);
}

TEST_F(Coders, TypeTwoDataRunsEndAt16383Bytes) {
  Bytes fresh(16384, '\0');
  for (size_t i = 0; i < fresh.size(); i++) fresh[i] = char(i * 7 + i / 256);  // no 3-byte repeats
  Result r = Encode("xyz", fresh, "", lumdelta::EncodeType2);
  EXPECT_EQ(stream.blocks, 2);
  EXPECT_EQ(r.stream.substr(0, 2), Bytes("\x7f\xff", 2));
  EXPECT_EQ(r.stream.substr(2 + 16383, 1), Bytes("\x01", 1));
}

TEST_F(Coders, VerboseLineNamesThePatchFileForItsBytes) {
  const Bytes text = "bytes carried by the patch file";
  passoutput.listblocks = true;
  Result r = Encode("unrelated old file", text, Bytes(12, 'H') + text, lumdelta::EncodeType1);
  EXPECT_EQ(r.printed.substr(r.printed.find("       0 match")),
            "       0 match:       31 bytes from position       12 in p.pch\n");
  // The stream: match of 31, absolute position 18 + 12 = 30, relative to 0.
  EXPECT_EQ(r.stream, Bytes("\x9f\x1e", 2));
}

}  // namespace
