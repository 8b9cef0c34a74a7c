// The block codings at their field boundaries: for each boundary value, on
// both sides of it, lumdelta's encoders and the tests' patch writer must write
// the same bytes, the finders' cost estimate must count them, and lumfix's
// decoder must read them back as the same source position and length (and
// consume exactly them: a data block behind each case must come out intact).
//
// The boundaries here and in the patch writer are literal numbers of the
// format, not fields.h's constants, so that a wrong boundary there shows as a
// disagreement. The encoders are called with fields.h's arguments, as lumdelta
// calls them.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "blockfields.h"
#include "decode.h"
#include "encode1.h"
#include "encode2.h"
#include "encode3.h"
#include "encode4.h"
#include "encodequick.h"
#include "fields.h"
#include "files.h"
#include "findfull.h"
#include "findwindow.h"
#include "format.h"
#include "frame.h"
#include "lumfix.h"
#include "patchwriter.h"
#include "streams.h"
#include "tempdir.h"

namespace {

using lumtest::Bytes;

// Quick mode writes type 3 with its own encoder of near offsets.
constexpr int Quick = 0;

int TypeOf(int coding) { return coding == Quick ? 3 : coding; }

using lumtest::Written;

struct MatchCase {
  int coding;  // 1..4, or Quick
  int64_t base;
  int64_t position;
  int32_t length;
};

struct Encoded {
  Bytes bytes;    // empty when the coding cannot reach the position
  int32_t count;  // what the encoder's functions reported
};

// The match block as the encoder of `c.coding` writes it.
Encoded EncoderMatch(const MatchCase& c) {
  const int64_t d = c.position - c.base;
  const int32_t position = int32_t(c.position);
  int32_t count = 0, code = 0;
  const Bytes bytes = Written([&](FILE* f) {
    switch (c.coding) {
      case 1:
        count = lumdelta::WriteLengthField(f, lum::MatchFlag, lum::ShortLengthMax, c.length);
        code = lumdelta::WritePositionCode1(f, d, position);
        break;
      case 2:
        count = lumdelta::WriteLengthField2(f, true, c.length);
        code = lumdelta::WritePositionCode2(f, d, position);
        break;
      case 3:
        count = lumdelta::WriteLengthField(f, lum::MatchFlag, lum::ShortLengthMax, c.length);
        code = lumdelta::WritePositionCode3(f, d);
        break;
      case 4: code = lumdelta::WriteMatch4(f, c.length, d, position); break;
      default:
        count = lumdelta::WriteLengthField(f, lum::MatchFlag, lum::ShortLengthMax, c.length);
        code = lumdelta::WriteNearOffsetQuick(f, d);
        break;
    }
  });
  if (code == 0) return Encoded{"", 0};
  return Encoded{bytes, count + code};
}

// The finders' estimate of a match block out of the old file.
int32_t Estimate(const MatchCase& c) {
  if (TypeOf(c.coding) == 3) return lumdelta::Type3LengthCost(c.length) + lumdelta::Type3PositionCost(c.position, c.base);
  return lumdelta::OldFileCost(c.coding, c.length, c.position, c.base);
}

// The largest position the u24 forms hold: 0xffffff, type 2 0x7ffffe (its
// u24 carries bit 23 set, and 0xffffff escapes to a u32).
constexpr int64_t kAbsolute24Max = 0xffffff;
constexpr int64_t kAbsolute24Max2 = 0x7ffffe;

// An old file long enough for the u32 positions, every byte a function of
// its position so that a copy from the wrong place shows.
const Bytes& OldFile() {
  static const Bytes old = [] {
    Bytes b(size_t(kAbsolute24Max) + 1 + 256, '\0');
    for (size_t p = 0; p < b.size(); p++) b[p] = char((p * 0x9e3779b1u) >> 24);
    return b;
  }();
  return old;
}

class Codings : public ::testing::Test {
 protected:
  lumtest::TempDir dir;

  void SetUp() override { lumtest::WriteFile(dir / "old", OldFile()); }

  // Decodes `stream` (`blocks` blocks in coding `type`) as the only entry of a
  // patch file against OldFile(); returns the new file, or the message the
  // decoder ended with.
  Bytes Decode(int type, uint32_t blocks, const Bytes& stream) {
    const lumtest::Entry e{uint32_t(OldFile().size()), 0, 0, uint32_t(type), blocks, stream};
    const Bytes patch = lumtest::BuildPatchFile({e});
    lumtest::WriteFile(dir / "patch", patch);
    const std::string newname = dir / "new";
    lumfix::Run run;
    lum::Output stdoutput{stdout};
    run.output = &stdoutput;
    run.oldfile = fopen((dir / "old").c_str(), "rb");
    run.patchfile = fopen((dir / "patch").c_str(), "rb");
    run.newfile = fopen(newname.c_str(), "wb");
    run.newfileid = lum::IdentifyOpenFile(fileno(run.newfile), newname.c_str());
    run.newfilename = newname.c_str();
    run.patchfilename = "p.pch";
    run.oldfilename = "o.bin";
    lumfix::DecodeJob job;
    job.patchfile = run.patchfile;
    job.patchfilelength = int64_t(patch.size());
    job.oldfile = run.oldfile;
    job.oldfilelength = int64_t(OldFile().size());
    job.type = uint32_t(type);
    job.blocks = blocks;
    job.patchsize = uint32_t(lum::EntryFieldsAfterSize + stream.size());
    job.newfile = run.newfile;
    EXPECT_TRUE(lum::AllocateBuffer());
    fseek(run.patchfile, lum::PatchHeaderSize + lum::EntryHeaderSize, SEEK_SET);
    Bytes out;
    testing::internal::CaptureStdout();
    const bool decoded = lumfix::CheckDecoded(run, lumfix::DecodeBlocks(job));
    if (decoded) {
      fclose(run.newfile);
      run.newfile = nullptr;
      out = lumtest::ReadFile(newname);
    }
    lumfix::Finish(run);
    const std::string printed = testing::internal::GetCapturedStdout();
    return printed.empty() ? out : "failed: " + printed;
  }

  // Decodes, behind a block that sets the relative base, the match block
  // `bytes` and a data block; checks what comes out.
  void ExpectDecoded(const MatchCase& c, const Bytes& bytes, const std::string& name) {
    const int type = TypeOf(c.coding);
    const Bytes stream = lumtest::MatchBlock(type, 0, uint32_t(c.base - 1), 1) + bytes +
                         lumtest::LengthField(type, false, 1) + "!";
    const Bytes expected = OldFile().substr(size_t(c.base - 1), 1) +
                           OldFile().substr(size_t(c.position), size_t(c.length)) + "!";
    const Bytes got = Decode(type, 3, stream);
    EXPECT_TRUE(got == expected) << name << ": decoded " << got.size() << " bytes, expected " << expected.size()
                                 << (got.compare(0, 8, "failed: ") == 0 ? "\n" + got : "");
  }
};

std::string Name(const MatchCase& c) {
  return "coding " + (c.coding == Quick ? std::string("Q") : std::to_string(c.coding)) +
         " d " + std::to_string(c.position - c.base) + " position " + std::to_string(c.position) + " length " +
         std::to_string(c.length);
}

TEST_F(Codings, PositionCodesAgreeAtEveryBoundary) {
  const int64_t b = 20000;  // relative base: far enough from 0 for the whole reach behind it
  // Relative reach as writers use it (types 1, 3, 4; type 2); the near ranges.
  const int64_t low = -16384, high = 49150, high2 = 16383;
  const int64_t near1 = 252, near3 = 254, near4 = 508;
  std::vector<MatchCase> cases;
  auto at = [&](int coding, std::initializer_list<int64_t> distances) {
    for (int64_t d : distances) cases.push_back(MatchCase{coding, b, b + d, 4});
  };
  auto absolute = [&](int coding, std::initializer_list<int64_t> positions) {
    for (int64_t p : positions) cases.push_back(MatchCase{coding, b, p, 4});
  };
  // Near range, relative reach on both sides, the three-byte positions' end.
  at(1, {0, near1, near1 + 1, -1, low, low - 1, high, high + 1});
  absolute(1, {kAbsolute24Max, kAbsolute24Max + 1});
  at(4, {0, 255, 256, near4, near4 + 1, -1, low, low - 1, high, high + 1});
  absolute(4, {kAbsolute24Max, kAbsolute24Max + 1});
  at(2, {0, -1, low, low - 1, high2, high2 + 1});
  absolute(2, {kAbsolute24Max2, kAbsolute24Max2 + 1, kAbsolute24Max});
  at(3, {0, near3, near3 + 1, -1, low, high});
  at(Quick, {0, near3 - 1, near3});

  for (const MatchCase& c : cases) {
    const std::string name = Name(c);
    const int type = TypeOf(c.coding);
    const Encoded enc = EncoderMatch(c);
    ASSERT_FALSE(enc.bytes.empty()) << name << ": the encoder refused it";
    EXPECT_EQ(enc.count, int32_t(enc.bytes.size())) << name;
    if (c.coding != Quick) {
      Bytes written;
      EXPECT_NO_THROW(written = lumtest::MatchBlock(type, uint32_t(c.base), uint32_t(c.position), uint32_t(c.length)))
          << name;
      EXPECT_EQ(written, enc.bytes) << name;
      // Type 2 counts its escape and u32 as 4 bytes where 7 are written.
      const bool far2 = type == 2 && c.position > kAbsolute24Max2;
      EXPECT_EQ(Estimate(c), int32_t(enc.bytes.size()) - (far2 ? 3 : 0)) << name;
    }
    ExpectDecoded(c, enc.bytes, name);
  }
}

TEST_F(Codings, WhatTheWritersCannotCodeIsRefused) {
  const int64_t b = 20000;
  const MatchCase refused[] = {
      {3, b, b + 49151, 4},
      {3, b, b - 16385, 4},
      {Quick, b, b + 255, 4},
      {Quick, b, b - 1, 4},
  };
  for (const MatchCase& c : refused) {
    EXPECT_EQ(EncoderMatch(c).bytes, "") << Name(c);
    if (c.coding != Quick) {
      EXPECT_THROW(lumtest::MatchBlock(3, uint32_t(c.base), uint32_t(c.position), 4), std::invalid_argument) << Name(c);
    }
  }
}

// Readers accept one relative offset more than writers use: the u16 0xffff.
TEST_F(Codings, TheDecoderReadsTheWholeRelativeReach) {
  const int64_t b = 20000;
  const struct {
    int type;
    Bytes block;  // a 4-byte match with the u16 0xffff
  } cases[] = {
      {1, Bytes("\x84\xfd\xff\xff", 4)},
      {3, Bytes("\x84\xff\xff\xff", 4)},
      {4, Bytes("\xc4\xfd\xff\xff", 4)},
  };
  for (const auto& c : cases) {
    const MatchCase m{c.type, b, b + 49151, 4};
    ExpectDecoded(m, c.block, Name(m));
  }
}

struct LengthCase {
  int coding;
  bool match;
  int32_t length;
};

TEST_F(Codings, LengthFieldsAgreeAtEveryBoundary) {
  // Head-byte lengths (types 1 and 3; 4; 2), the u16's largest, the longest
  // block (types 1, 3, 4; 2).
  const int32_t s = 0x7f, s4 = 0x3f, s2 = 0x3f;
  const int32_t m16 = 0xffff, top = 0xffffff, top2 = 0x3fff;
  std::vector<LengthCase> cases;
  for (bool match : {true, false}) {
    for (int32_t n : {1, s, s + 1, m16, m16 + 1}) {
      cases.push_back(LengthCase{1, match, n});
      cases.push_back(LengthCase{3, match, n});
    }
    for (int32_t n : {1, s4, s4 + 1, m16, m16 + 1}) cases.push_back(LengthCase{4, match, n});
    for (int32_t n : {1, s2, s2 + 1, top2}) cases.push_back(LengthCase{2, match, n});
  }
  // The longest block, once as a copy and once as literal bytes.
  cases.push_back(LengthCase{1, true, top});
  cases.push_back(LengthCase{4, false, top});

  for (const LengthCase& c : cases) {
    const std::string name = "type " + std::to_string(c.coding) + (c.match ? " match " : " data ") +
                             std::to_string(c.length);
    const int type = c.coding;
    const int64_t base = 100;
    if (c.match) {
      // A near offset (type 2: relative) of 0; type 4 also with bit 8 of its
      // code set, which rides in the length field's head byte.
      for (int64_t d : type == 4 ? std::vector<int64_t>{0, 300} : std::vector<int64_t>{0}) {
        const MatchCase m{type, base, base + d, c.length};
        const Encoded enc = EncoderMatch(m);
        EXPECT_EQ(enc.count, int32_t(enc.bytes.size())) << name;
        EXPECT_EQ(lumtest::MatchBlock(type, uint32_t(base), uint32_t(m.position), uint32_t(c.length)), enc.bytes)
            << name << " d " << d;
        EXPECT_EQ(Estimate(m), int32_t(enc.bytes.size())) << name << " d " << d;
        ExpectDecoded(m, enc.bytes, name + " d " + std::to_string(d));
      }
      continue;
    }
    int32_t count = 0;
    const Bytes field = Written([&](FILE* f) {
      count = type == 2 ? lumdelta::WriteLengthField2(f, false, c.length)
                        : lumdelta::WriteLengthField(f, 0x00, lum::ShortLengthMaxOf(type), c.length);
    });
    EXPECT_EQ(count, int32_t(field.size())) << name;
    EXPECT_EQ(lum::LengthFieldBytes(type, c.length), int32_t(field.size())) << name;
    EXPECT_EQ(lumtest::LengthField(type, false, uint32_t(c.length)), field) << name;
    const Bytes literal = OldFile().substr(0, size_t(c.length));
    const Bytes got = Decode(type, 2, field + literal + lumtest::LengthField(type, false, 1) + "!");
    EXPECT_TRUE(got == literal + "!") << name << ": decoded " << got.size() << " bytes"
                                     << (got.compare(0, 8, "failed: ") == 0 ? "\n" + got : "");
  }
}

}  // namespace
