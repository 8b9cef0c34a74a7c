// lumdelta's codings 1, 2 and 4 and the AUTO optimiser end to end: transcripts
// compared with golden files, what AUTO and AUTO DEEP keep stated as properties
// of the MODE runs over a table of inputs, temporary file failures, and copies
// out of the patch file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "golden.h"
#include "patchwriter.h"
#include "runprogram.h"
#include "tempdir.h"

namespace {

using lumtest::Bytes;
using lumtest::ReadFile;
using lumtest::WriteFile;

const Bytes kOld = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-";
// The first 20 bytes, "***", 30 more: the finders are asked at 0, 20, 21, 22, 23.
const Bytes kNew = kOld.substr(0, 20) + "***" + kOld.substr(20, 30);

uint32_t U32At(const Bytes& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint8_t(b[at + 3]);
}

struct Entry {
  uint32_t patchsize, type, blocks;
  Bytes bytes;   // the whole entry: 24-byte header and block stream
  Bytes stream;  // the block stream
};

// The entries of a patch file: the count at offset 8, entry 1 at offset 12,
// each next one 4 + patchsize bytes further on.
std::vector<Entry> EntriesOf(const Bytes& patch) {
  std::vector<Entry> out;
  if (patch.size() < 12) return out;
  size_t at = 12;
  for (uint32_t k = U32At(patch, 8); k > 0; k--) {
    if (at + 24 > patch.size() || U32At(patch, at) < 20 || at + 4 + U32At(patch, at) > patch.size()) {
      ADD_FAILURE() << "entry at offset " << at << " does not fit the patch file";
      break;
    }
    const uint32_t patchsize = U32At(patch, at);
    out.push_back({patchsize, U32At(patch, at + 16), U32At(patch, at + 20), patch.substr(at, 4 + patchsize),
                   patch.substr(at + 24, patchsize - 20)});
    at += 4 + patchsize;
  }
  return out;
}

Entry LastEntry(const Bytes& patch) {
  const std::vector<Entry> entries = EntriesOf(patch);
  if (entries.empty()) {
    ADD_FAILURE() << "no entry in the patch file";
    return Entry{};
  }
  return entries.back();
}

// True when a type-1 block stream holds no data block.
bool OnlyMatches(const Bytes& stream, uint32_t blocks) {
  size_t at = 0;
  for (uint32_t k = 0; k < blocks; k++) {
    const uint8_t head = uint8_t(stream[at++]);
    uint32_t length = head & 0x7f;
    if (length == 0) {
      length = uint32_t(uint8_t(stream[at])) << 8 | uint8_t(stream[at + 1]);
      at += 2;
      if (length == 0) {
        length = uint32_t(uint8_t(stream[at])) << 16 | uint32_t(uint8_t(stream[at + 1])) << 8 | uint8_t(stream[at + 2]);
        at += 3;
      }
    }
    if (!(head & 0x80)) return false;
    const uint8_t code = uint8_t(stream[at++]);
    at += code <= 252 ? 0 : code == 253 ? 2 : code == 254 ? 3 : 4;
  }
  return true;
}

class AutoCli : public ::testing::Test {
 protected:
  lumtest::TempDir dir;

  lumtest::RunResult Delta(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    return lumtest::RunProgram(LUMDELTA_PATH, args, dir.path(), env);
  }
  void Files(const Bytes& old, const Bytes& neu) {
    WriteFile(dir / "old", old);
    WriteFile(dir / "new", neu);
  }
  Bytes Patch() { return ReadFile(dir / "p.pch"); }
  void ExpectApplies(const std::string& old, const Bytes& expected) {
    auto r = lumtest::RunProgram(LUMFIX_PATH, {old, "p.pch", "out", "QUIET"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFile(dir / "out"), expected);
  }
};

TEST_F(AutoCli, Transcripts) {
  Files(kOld, kNew);
  auto r = Delta({"old", "new", "p.pch", "AUTO"});
  ASSERT_EQ(r.status, 0) << r.out;
  lumtest::ExpectGolden("lumdelta-auto.txt", r.out);
  EXPECT_NE(r.out.find(lumtest::TotalCrcLine(Patch())), std::string::npos);
  EXPECT_EQ(LastEntry(Patch()).type, 1u);  // types 1, 3 and 4 tie at 28 bytes; the first stays
  ExpectApplies("old", kNew);

  // Each pass's size behind its pass line (28, 30, 28, 28).
  remove((dir / "p.pch").c_str());
  r = Delta({"verbose", "old", "new", "p.pch", "auto"});
  ASSERT_EQ(r.status, 0) << r.out;
  lumtest::ExpectGolden("lumdelta-auto-verbose.txt", r.out);
  EXPECT_NE(r.out.find(lumtest::TotalCrcLine(Patch())), std::string::npos);

  // Twelve passes, then the best one named.
  remove((dir / "p.pch").c_str());
  r = Delta({"old", "new", "p.pch", "AUTO", "DEEP", "VERBOSE"});
  ASSERT_EQ(r.status, 0) << r.out;
  lumtest::ExpectGolden("lumdelta-auto-deep-verbose.txt", r.out);
  EXPECT_NE(r.out.find(lumtest::TotalCrcLine(Patch())), std::string::npos);
}

// The early stop as the user sees it: one pass, the files called identical,
// MODE 1 VARY -1 named best.
TEST_F(AutoCli, IdenticalFilesStopAfterTheFirstPass) {
  Bytes old;
  for (int i = 0; i < 300; i++) old += char('A' + (i * 7) % 26) + std::to_string(i);
  Files(old, old);
  auto r = Delta({"old", "new", "p.pch", "AUTO", "DEEP", "VERBOSE"});
  ASSERT_EQ(r.status, 0) << r.out;
  lumtest::ExpectGolden("lumdelta-auto-deep-verbose-identical.txt", r.out);
  EXPECT_NE(r.out.find(lumtest::TotalCrcLine(Patch())), std::string::npos);
  EXPECT_EQ(LastEntry(Patch()).type, 1u);
  ExpectApplies("old", old);
}

// An input for the optimiser's properties.
struct Input {
  std::string name;
  Bytes old, neu;
  Bytes earlier;  // a patch file the entry is appended to; empty for none
  bool tie;       // the least AUTO DEEP size is reached by more than one pass (kept so by the input)
};

// Words and a few control bytes, `n` bytes of them.
Bytes Text(std::mt19937& rng, size_t n) {
  const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "\x01\x02\x03", "zz"};
  Bytes s;
  while (s.size() < n) s += words[rng() % 6];
  return s.substr(0, n);
}

// `old` with a few insertions of text and deletions.
Bytes Edited(std::mt19937& rng, Bytes s) {
  for (int e = 1 + int(rng() % 5); e > 0; e--) {
    const size_t at = rng() % (s.size() + 1);
    if (rng() % 2) s.insert(at, Text(rng, 1 + rng() % 80));
    else s.erase(at, 1 + rng() % 60);
  }
  return s;
}

// `old` cut into blocks of 100 to 700 bytes, put together in another order
// (a shuffle of its own, the same with every standard library); `extra` goes
// behind each block.
Bytes Moved(std::mt19937& rng, const Bytes& old, const Bytes& extra) {
  std::vector<Bytes> blocks;
  for (size_t at = 0; at < old.size();) {
    const size_t n = 100 + rng() % 600;
    blocks.push_back(old.substr(at, n));
    at += n;
  }
  for (size_t k = blocks.size(); k > 1; k--) std::swap(blocks[k - 1], blocks[rng() % k]);
  Bytes out;
  for (const Bytes& b : blocks) out += b + extra;
  return out;
}

std::vector<Input> Inputs() {
  std::vector<Input> in;
  std::mt19937 rng(11);
  for (int k = 1; k <= 3; k++) {
    const Bytes old = Text(rng, 200 + rng() % 3000);
    in.push_back({"text with edits " + std::to_string(k), old, Edited(rng, old), "", false});
  }
  {
    // MODE 1 writes no data block with VARY -1 (its two-byte matches cover the
    // inserted words) but does with VARY 0: AUTO DEEP stops after its first
    // pass, AUTO goes through all four.
    std::mt19937 seeded(160);
    const Bytes old = Text(seeded, 200 + seeded() % 1000);
    in.push_back({"text with edits, copies only at VARY -1", old, Edited(seeded, old), "", false});
  }
  // An earlier entry carries `carried` as literal data, so that passes can copy
  // it out of the patch file.
  const Bytes carried = lumtest::Noise(700, 3);
  const Bytes earlier = lumtest::BuildPatchFile(
      {lumtest::MakeEntry("an unrelated old file", carried, 1, {lumtest::Data(carried)})});
  const Bytes text = Text(rng, 1500);
  in.push_back({"text with edits and bytes of an earlier entry", text,
                Edited(rng, text.substr(0, 600) + carried.substr(50, 500) + text.substr(600)), earlier, false});
  const Bytes noise = lumtest::Noise(4000, 7);
  in.push_back({"binary with moved blocks", noise, Moved(rng, noise, ""), "", false});
  in.push_back({"binary with moved blocks and new bytes between", noise, Moved(rng, noise, "new!"), "", false});
  in.push_back({"identical files", text, text, "", true});
  in.push_back({"the old file with a suffix", text, text + "suffix!", "", true});
  in.push_back({"an empty new file", text, "", "", true});
  in.push_back({"an empty old file", "", text, "", false});
  in.push_back({"unrelated files", lumtest::Noise(300, 1), lumtest::Noise(400, 2), "", false});
  // Four letters, sizes by type and VARY -1/0/+1: type 1 70 69 69, type 2 70
  // 70 72, type 3 72 72 72, type 4 70 69 69.
  in.push_back({"four letters, VARY 0 and +1 tied below VARY -1",
                "cabbbdcbacbcbdcccbabcaaaccadadaccdcadbcacaaadcbdbcbdccaaadddccddaadcdddacccdacdbaddcbbabb",
                "abcdbaccaabbccabaaccbbdbacabdcddadadacdcdbddbbcabcc", "", true});
  // Type 1 111 110 112, type 2 110 114 117, type 3 116 116 116, type 4 111 110 114.
  in.push_back({"four letters, type 1 VARY 0 tied with type 2 VARY -1",
                "dbdbccdcbcdcbadbbbbcdccbcabadbcdaabdccdbacddcbbccbdbdacabd",
                "dcddabaddddcdbadbcbcccddacdddacbadaddacaccbdbadaddbbababaadbcbabbccdacabccacdbbcbaabdbaccdbbbbc", "",
                true});
  return in;
}

// What AUTO keeps, against MODE 1 to 4 (VARY 0) on the same files:
//  (a) the least entry of the four, byte for byte what that MODE run writes;
//  (b) of types tied at that size, the lowest;
//  (c) except when MODE 1 writes no data block: then AUTO stops after pass 1
//      ("Oldfile and newfile are identical.", no pass 2) and keeps type 1,
//      even where another type would be shorter.
// What AUTO DEEP keeps, against MODE 1 to 4 with VARY -1, 0 and +1 (its twelve
// passes, type outer, VARY inner):
//  (d) when none of MODE 1's three runs is copies only: the least entry of the
//      twelve; of ties the lower type, then the earlier VARY in the order -1,
//      0, +1 (a later pass replaces the kept one only when strictly shorter);
//  (c') when MODE 1 VARY -1 is copies only: it stops after pass 1 and keeps it.
// Whatever it keeps is the entry of the MODE run that "Best result with MODE t
// VARY v." names. Every patch applies.
TEST_F(AutoCli, AutoKeepsTheLeastOfTheModeRuns) {
  for (const Input& in : Inputs()) {
    SCOPED_TRACE(in.name);
    Files(in.old, in.neu);
    auto start = [&] {
      if (in.earlier.empty()) remove((dir / "p.pch").c_str());
      else WriteFile(dir / "p.pch", in.earlier);
    };

    Entry mode[5][3];  // by type 1..4 and VARY + 1
    bool copiesonly[3];  // MODE 1's stream holds no data block, by VARY + 1
    for (int t = 1; t <= 4; t++) {
      for (int v = -1; v <= 1; v++) {
        start();
        auto r = Delta({"old", "new", "p.pch", "MODE", std::to_string(t), "VARY", std::to_string(v)});
        ASSERT_EQ(r.status, 0) << r.out;
        mode[t][v + 1] = LastEntry(Patch());
        if (t == 1) copiesonly[v + 1] = OnlyMatches(mode[1][v + 1].stream, mode[1][v + 1].blocks);
      }
    }

    start();
    auto plain = Delta({"old", "new", "p.pch", "AUTO"});
    ASSERT_EQ(plain.status, 0) << plain.out;
    const Bytes plainpatch = Patch();
    ExpectApplies("old", in.neu);
    start();
    auto r = Delta({"old", "new", "p.pch", "AUTO", "VERBOSE"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Patch(), plainpatch) << "VERBOSE changed the patch";
    const Entry got = LastEntry(plainpatch);
    if (copiesonly[1]) {
      EXPECT_NE(r.out.find("\x1b[1A Oldfile and newfile are identical.\n"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find(" Pass 2 of 4\n"), std::string::npos) << r.out;
      EXPECT_EQ(got.type, 1u);
      EXPECT_TRUE(got.bytes == mode[1][1].bytes) << "AUTO's entry is not MODE 1's";
    } else {
      int lowest = 1;
      for (int t = 2; t <= 4; t++)
        if (mode[t][1].patchsize < mode[lowest][1].patchsize) lowest = t;
      EXPECT_EQ(got.patchsize, mode[lowest][1].patchsize);
      EXPECT_EQ(got.type, uint32_t(lowest));
      EXPECT_TRUE(got.bytes == mode[lowest][1].bytes) << "AUTO's entry is not MODE " << lowest << "'s";
      EXPECT_NE(r.out.find(" Pass 4 of 4\n"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("identical"), std::string::npos) << r.out;
    }

    start();
    r = Delta({"old", "new", "p.pch", "AUTO", "DEEP", "VERBOSE"});
    ASSERT_EQ(r.status, 0) << r.out;
    ExpectApplies("old", in.neu);
    const Entry deep = LastEntry(Patch());
    int besttype = 0, bestvary = 9;
    const size_t named = r.out.find("Best result with MODE ");
    ASSERT_NE(named, std::string::npos) << r.out;
    ASSERT_EQ(sscanf(r.out.c_str() + named, "Best result with MODE %d VARY %d.", &besttype, &bestvary), 2);
    ASSERT_TRUE(besttype >= 1 && besttype <= 4 && bestvary >= -1 && bestvary <= 1) << r.out;
    EXPECT_EQ(deep.type, uint32_t(besttype));
    EXPECT_TRUE(deep.bytes == mode[besttype][bestvary + 1].bytes)
        << "AUTO DEEP's entry is not that of MODE " << besttype << " VARY " << bestvary;

    int leasttype = 1, leastvary = -1, ties = 0;
    for (int t = 1; t <= 4; t++)
      for (int v = -1; v <= 1; v++)
        if (mode[t][v + 1].patchsize < mode[leasttype][leastvary + 1].patchsize) leasttype = t, leastvary = v;
    for (int t = 1; t <= 4; t++)
      for (int v = -1; v <= 1; v++) ties += mode[t][v + 1].patchsize == mode[leasttype][leastvary + 1].patchsize;
    if (in.tie) {
      EXPECT_GE(ties, 2) << "the input no longer shows a tie";
    }
    if (copiesonly[0]) {
      EXPECT_NE(r.out.find("\x1b[1A Oldfile and newfile are identical.\n"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find(" Pass  2 of 12\n"), std::string::npos) << r.out;
      EXPECT_EQ(besttype, 1);
      EXPECT_EQ(bestvary, -1);
    } else if (!copiesonly[1] && !copiesonly[2]) {
      EXPECT_EQ(deep.patchsize, mode[leasttype][leastvary + 1].patchsize);
      EXPECT_EQ(besttype, leasttype);
      EXPECT_EQ(bestvary, leastvary);
      EXPECT_NE(r.out.find(" Pass 12 of 12\n"), std::string::npos) << r.out;
    }
    // Otherwise a later type-1 pass without data blocks hands its flag on to
    // the passes behind it, and the run may stop at any of them.
  }
}

TEST_F(AutoCli, VaryIsIgnoredByAuto) {
  Files(kOld, kNew);
  ASSERT_EQ(Delta({"old", "new", "p.pch", "AUTO", "DEEP"}).status, 0);
  const Bytes plain = Patch();
  remove((dir / "p.pch").c_str());
  ASSERT_EQ(Delta({"old", "new", "p.pch", "AUTO", "DEEP", "VARY", "5"}).status, 0);
  EXPECT_EQ(Patch(), plain);
}

TEST_F(AutoCli, TemporaryFileThatCannotBeCreated) {
  Files(kOld, kNew);
  const std::vector<std::string> env{"TMPDIR=" + (dir / "missing")};
  auto r = Delta({"old", "new", "p.pch", "AUTO"}, env);
  EXPECT_EQ(r.status, 15);
  EXPECT_NE(r.out.find("\nCannot open temporary file.\nFile p.pch deleted.\n"), std::string::npos) << r.out;
  EXPECT_FALSE(lumtest::FileExists(dir / "p.pch"));

  // An existing patch file is left byte for byte as it was.
  ASSERT_EQ(Delta({"old", "new", "p.pch"}).status, 0);
  const Bytes before = Patch();
  WriteFile(dir / "old2", kOld + "2");
  r = Delta({"old2", "new", "p.pch", "AUTO", "DEEP"}, env);
  EXPECT_EQ(r.status, 15);
  EXPECT_NE(r.out.find("\nCannot open temporary file.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("deleted"), std::string::npos);
  EXPECT_EQ(Patch(), before);
}

TEST_F(AutoCli, TemporaryFilesLeaveNothingBehind) {
  Files(kOld, kNew);
  ASSERT_EQ(mkdir((dir / "tmp").c_str(), 0700), 0);
  ASSERT_EQ(Delta({"old", "new", "p.pch", "AUTO", "DEEP"}, {"TMPDIR=" + (dir / "tmp")}).status, 0);
  EXPECT_EQ(rmdir((dir / "tmp").c_str()), 0) << "temporary files left behind";
}

TEST_F(AutoCli, LaterEntryCopiesLiteralDataOutOfThePatchFile) {
  // Entry 1 carries `payload` as literal data (the first old file lacks it);
  // entry 2's old file lacks it too, so its best source is the patch file.
  Bytes payload;
  std::mt19937 rng(5);
  for (int i = 0; i < 2000; i++) payload += char(rng());
  const Bytes v1 = "version one of the file, with a common tail " + Bytes(500, '=');
  const Bytes other = "another old version, unrelated " + Bytes(500, '#');
  const Bytes target = payload + v1;
  Files(v1, target);
  ASSERT_EQ(Delta({"old", "new", "p.pch", "MODE", "1"}).status, 0);
  WriteFile(dir / "other", other);
  auto r = Delta({"other", "new", "p.pch", "MODE", "1", "VERBOSE"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("       0 match:     2000 bytes from position "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" in p.pch\n"), std::string::npos) << r.out;
  const auto entries = EntriesOf(Patch());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_LT(entries[1].patchsize, 1000u);  // the 2000 bytes of payload are not carried again
  ExpectApplies("old", target);
  ExpectApplies("other", target);
}

}  // namespace
