// COMPACT end to end: lumdelta writes compact entries into a patch file of the
// later format, lumfix rebuilds the new files from them; the older format is
// never changed into the later one under a file that holds entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "patchwriter.h"
#include "runprogram.h"
#include "tempdir.h"

namespace {

using lumtest::Bytes;
using lumtest::Noise;
using lumtest::ReadFile;
using lumtest::WriteFile;

uint32_t U32At(const Bytes& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint8_t(b[at + 3]);
}

// The types of a patch file's entries, in chain order.
std::vector<uint32_t> EntryTypes(const Bytes& patch) {
  std::vector<uint32_t> types;
  size_t at = 12;
  for (uint32_t k = U32At(patch, 8); k > 0 && at + 24 <= patch.size(); k--) {
    types.push_back(U32At(patch, at + 16));
    at += 4 + U32At(patch, at);
  }
  return types;
}

// A made-up executable: `records` records of 4-byte pointers into a table,
// and code bytes between them. A new release inserts `inserted` bytes in the
// middle, so that every later pointer moves by that much.
Bytes Executable(int records, int inserted, uint32_t seed) {
  const Bytes code = Noise(size_t(records) * 12, seed);
  Bytes out;
  for (int i = 0; i < records; i++) {
    if (i == records / 2) out += Noise(size_t(inserted), seed + 1);
    uint32_t pointer = 0x400000 + uint32_t(i) * 24 + (i >= records / 2 ? uint32_t(inserted) : 0);
    for (int b = 0; b < 4; b++) out += char(pointer >> (8 * b));
    out += code.substr(size_t(i) * 12, 12);
  }
  return out;
}

class CompactCli : public ::testing::Test {
 protected:
  lumtest::TempDir dir;

  lumtest::RunResult Delta(const std::vector<std::string>& args) {
    return lumtest::RunProgram(LUMDELTA_PATH, args, dir.path());
  }
  lumtest::RunResult Fix(const std::vector<std::string>& args) {
    return lumtest::RunProgram(LUMFIX_PATH, args, dir.path());
  }

  // lumfix rebuilds `expected` from the old file `old`.
  void ExpectApplies(const std::string& old, const Bytes& expected, const std::string& what) {
    auto r = Fix({old, "p.pch", "out"});
    ASSERT_EQ(r.status, 0) << what << ": " << r.out;
    EXPECT_TRUE(ReadFile(dir / "out") == expected) << what;
  }
};

TEST_F(CompactCli, RoundTripsOfEveryShape) {
  const Bytes text = Noise(40000, 7);
  Bytes moved = text.substr(30000) + text.substr(10000, 20000) + text.substr(0, 10000);
  Bytes edited = text;
  for (size_t i = 100; i < edited.size(); i += 997) edited[i] = char(edited[i] + 1);
  const struct {
    const char* name;
    Bytes old, neu;
  } cases[] = {
      {"both empty", "", ""},
      {"empty old file", "", Noise(3000, 2)},
      {"empty new file", Noise(3000, 2), ""},
      {"one byte", "a", "b"},
      {"identical", text, text},
      {"all different", Noise(20000, 3), Noise(20000, 4)},
      {"moved blocks", text, moved},
      {"scattered edits", text, edited},
      {"shifted pointers", Executable(4000, 0, 9), Executable(4000, 4096, 9)},
      {"new file much longer", text.substr(0, 500), text + text},
      {"new file much shorter", text + text, text.substr(700, 900)},
  };
  for (const auto& c : cases) {
    WriteFile(dir / "old", c.old);
    WriteFile(dir / "new", c.neu);
    unlink((dir / "p.pch").c_str());
    auto r = Delta({"old", "new", "p.pch", "COMPACT"});
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.out;
    EXPECT_NE(r.out.find(" Creating patchfile\n"), std::string::npos) << c.name;
    EXPECT_NE(r.out.find("Finished.\n"), std::string::npos) << c.name;
    const Bytes patch = ReadFile(dir / "p.pch");
    EXPECT_EQ(patch.substr(0, 4), "LDX3") << c.name;
    EXPECT_EQ(EntryTypes(patch), std::vector<uint32_t>{5}) << c.name;
    ExpectApplies("old", c.neu, c.name);
  }
}

TEST_F(CompactCli, ShiftedPointersCostLittle) {
  // 4,000 pointers moved by one insertion: exact copies break at each of
  // them, approximate copies carry the shift as a repeated difference.
  const Bytes old = Executable(4000, 0, 11), neu = Executable(4000, 4096, 11);
  WriteFile(dir / "old", old);
  WriteFile(dir / "new", neu);
  ASSERT_EQ(Delta({"old", "new", "p.pch", "COMPACT"}).status, 0);
  const size_t compact = ReadFile(dir / "p.pch").size();
  ASSERT_EQ(Delta({"old", "new", "q.pch", "MODE", "1"}).status, 0);
  const size_t exact = ReadFile(dir / "q.pch").size();
  // Both carry the inserted 4 KB, which does not compress; beyond it, the
  // shifts cost the compact entry next to nothing.
  ASSERT_GT(compact, 4096u);
  EXPECT_LT(compact, 4096u + 400u);
  EXPECT_LT((compact - 4096) * 10, exact - 4096);
  ExpectApplies("old", neu, "shifted pointers");
}

TEST_F(CompactCli, KeywordsAroundCompact) {
  // DEEP compresses harder; MODE, AUTO and VARY give way to COMPACT; any case.
  const Bytes old = Executable(3000, 0, 41), neu = Executable(3000, 700, 41);
  WriteFile(dir / "old", old);
  WriteFile(dir / "new", neu);
  ASSERT_EQ(Delta({"old", "new", "p.pch", "COMPACT"}).status, 0);
  const Bytes plain = ReadFile(dir / "p.pch");
  const struct {
    std::vector<std::string> args;
    bool same;
  } cases[] = {
      {{"old", "new", "q.pch", "compact"}, true},
      {{"MODE", "2", "old", "AUTO", "new", "VARY", "5", "q.pch", "Compact"}, true},
      {{"DEEP", "old", "new", "q.pch", "COMPACT"}, false},
  };
  for (const auto& c : cases) {
    unlink((dir / "q.pch").c_str());
    auto r = Delta(c.args);
    ASSERT_EQ(r.status, 0) << r.out;
    const Bytes made = ReadFile(dir / "q.pch");
    EXPECT_EQ(EntryTypes(made), std::vector<uint32_t>{5});
    if (c.same) {
      EXPECT_TRUE(made == plain) << c.args.back();
    } else {
      EXPECT_LE(made.size(), plain.size());
    }
    auto fix = Fix({"old", "q.pch", "out"});
    ASSERT_EQ(fix.status, 0) << fix.out;
    EXPECT_TRUE(ReadFile(dir / "out") == neu);
  }
}

TEST_F(CompactCli, OlderFormatWithEntriesIsRefusedAndLeftAlone) {
  WriteFile(dir / "old", Noise(5000, 1));
  WriteFile(dir / "old2", Noise(5000, 2));
  WriteFile(dir / "new", Noise(5000, 1) + "tail");
  ASSERT_EQ(Delta({"old", "new", "p.pch", "MODE", "1"}).status, 0);
  const Bytes before = ReadFile(dir / "p.pch");
  ASSERT_EQ(before.substr(0, 4), "LDX2");
  auto r = Delta({"old2", "new", "p.pch", "COMPACT"});
  EXPECT_EQ(r.status, 5) << r.out;
  EXPECT_NE(r.out.find("Patchfile p.pch holds entries for readers of the older format: a compact entry would make "
                       "it unreadable to them.\nPut compact entries into a new patchfile.\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(ReadFile(dir / "p.pch") == before);

  // A file of the older format without entries takes the later magic with
  // its first entry.
  WriteFile(dir / "p.pch", lumtest::BuildPatchFile({}));
  r = Delta({"old", "new", "p.pch", "COMPACT"});
  ASSERT_EQ(r.status, 0) << r.out;
  const Bytes upgraded = ReadFile(dir / "p.pch");
  EXPECT_EQ(upgraded.substr(0, 4), "LDX3");
  EXPECT_EQ(EntryTypes(upgraded), std::vector<uint32_t>{5});
  ExpectApplies("old", Noise(5000, 1) + "tail", "entry-less file");
}

TEST_F(CompactCli, AnEarlierCompactEntryThatCannotBeDecodedIsRefused) {
  // A new compact entry continues the earlier ones' streams, so it decodes
  // them first: one that a valid checksum covers but no reader can decode
  // (an unknown codec) ends the run, and the file stays as it was.
  WriteFile(dir / "old", Noise(5000, 1));
  WriteFile(dir / "old2", Noise(5000, 2));
  WriteFile(dir / "new", Noise(5000, 1) + "tail");
  ASSERT_EQ(Delta({"old", "new", "p.pch", "COMPACT"}).status, 0);
  Bytes patch = ReadFile(dir / "p.pch");
  patch[12 + 24] = 9;  // the first entry's codec
  lumtest::FixTotalChecksum(patch);
  WriteFile(dir / "p.pch", patch);
  auto r = Delta({"old2", "new", "p.pch", "COMPACT"});
  EXPECT_EQ(r.status, 15) << r.out;
  EXPECT_NE(r.out.find("Bad patchfile (compact entry cannot be decoded)\n"), std::string::npos) << r.out;
  EXPECT_TRUE(ReadFile(dir / "p.pch") == patch);
}

TEST_F(CompactCli, MixedEntriesApplyByEntryAndRecursively) {
  // 1 -> 2 in MODE 1 appended behind 2 -> 3 as a compact entry, then 3 -> 4
  // in quick mode: every coding goes into a file of the later format.
  const Bytes v1 = Executable(2000, 0, 21), v2 = Executable(2000, 512, 21), v3 = Executable(2000, 1024, 21),
              v4 = v3 + "appended";
  WriteFile(dir / "1", v1);
  WriteFile(dir / "2", v2);
  WriteFile(dir / "3", v3);
  WriteFile(dir / "4", v4);
  ASSERT_EQ(Delta({"2", "3", "p.pch", "COMPACT"}).status, 0);
  ASSERT_EQ(Delta({"1", "2", "p.pch", "MODE", "1"}).status, 0);
  ASSERT_EQ(Delta({"3", "4", "p.pch"}).status, 0);
  const Bytes patch = ReadFile(dir / "p.pch");
  EXPECT_EQ(patch.substr(0, 4), "LDX3");
  EXPECT_EQ(EntryTypes(patch), (std::vector<uint32_t>{5, 1, 3}));
  ExpectApplies("1", v2, "entry 1 -> 2");
  ExpectApplies("2", v3, "entry 2 -> 3");
  auto r = Fix({"1", "p.pch", "out", "RECURSIVE"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(ReadFile(dir / "out") == v4);
}

TEST_F(CompactCli, EntriesForMoreOldVersionsShareTheirBytes) {
  // Two old versions of one new file: the second entry continues the
  // first's streams, so it costs much less than the first.
  const Bytes v3 = Executable(3000, 2048, 31) + Noise(6000, 33);
  const Bytes v1 = Executable(3000, 0, 31), v2 = Executable(3000, 1024, 31);
  WriteFile(dir / "1", v1);
  WriteFile(dir / "2", v2);
  WriteFile(dir / "3", v3);
  ASSERT_EQ(Delta({"1", "3", "p.pch", "COMPACT"}).status, 0);
  const size_t first = ReadFile(dir / "p.pch").size();
  ASSERT_EQ(Delta({"2", "3", "p.pch", "COMPACT"}).status, 0);
  const size_t both = ReadFile(dir / "p.pch").size();
  EXPECT_LT(both - first, (first - 12) / 4);
  ExpectApplies("1", v3, "first old version");
  ExpectApplies("2", v3, "second old version");
}

}  // namespace
