// End-to-end tests of the lumfix program: each runs the built binary in a fresh
// directory on small patch files written by the test helper, and compares
// standard output byte for byte (the help texts with golden files) and the
// exit status.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "golden.h"
#include "patchwriter.h"
#include "runprogram.h"
#include "tempdir.h"

namespace {

using lumtest::Bytes;
using lumtest::Data;
using lumtest::Match;

// Follows the error message when lumfix has already opened the new file. It fits only runs whose
// new file is called "new".
const std::string kDeleted = "File new deleted.\n";

// A file of generation n: some bytes, a version text, some more bytes.
Bytes Version(int n) {
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape. The n hash signs give neighbouring generations different sizes, and they end the
  // prefix that two generations share.
  return "\x7f" "ELF-like header " + std::string(size_t(n), '#') + " $VER: demo " + std::to_string(n) +
         " (1.1.26)\nbody of version " + std::to_string(n) + "\n";
}

// An entry that builds `to` from `from`: the shared prefix copied from the old
// file, the rest as literal data.
lumtest::Entry Step(const Bytes& from, const Bytes& to, int type = 1) {
  // From Version(1) to Version(2) the shared prefix is 18 bytes: 17 of header text and one '#'.
  // Then a space meets the second '#', and all the rest becomes literal data.
  size_t common = 0;
  while (common < from.size() && common < to.size() && from[common] == to[common]) common++;
  std::vector<lumtest::Block> blocks;
  // No match block is written when the first bytes already differ. The data block is added in
  // either case, even if it is empty.
  if (common > 0) blocks.push_back(Match(0, uint32_t(common)));
  blocks.push_back(Data(to.substr(common)));
  return lumtest::MakeEntry(from, to, type, blocks);
}

// ESC [K clears the line first, so a shorter status leaves no remains of a longer one. The suffix
// holds the pass number and the version text, either of which may be missing.
std::string Status(const std::string& suffix) { return "\x1b[K Applying patches" + suffix + "... "; }

class LumFixCli : public ::testing::Test {
 protected:
  lumtest::TempDir dir;

  // `env` takes NAME=value strings, as the TMPDIR tests below pass them.
  lumtest::RunResult Fix(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return lumtest::RunProgram(LUMFIX_PATH, args, dir.path(), env);
  }
  void Put(const std::string& name, const Bytes& bytes) { lumtest::WriteFile(dir / name, bytes); }
  Bytes Get(const std::string& name) { return lumtest::ReadFile(dir / name); }
  bool Exists(const std::string& name) { return lumtest::FileExists(dir / name); }
};

TEST_F(LumFixCli, HelpAnywhereOnTheLine) {
  for (auto args : std::vector<std::vector<std::string>>{{"?"}, {"a", "b", "c", "?"}, {"RECURSIVE", "?", "x"}}) {
    SCOPED_TRACE(args[0]);
    auto r = Fix(args);
    EXPECT_EQ(r.status, 0);
    lumtest::ExpectGolden("lumfix-help.txt", r.out);
  }
}

TEST_F(LumFixCli, MissingArguments) {
  // Keywords do not count as file names, in either case of letters: the third list has four
  // arguments but only two names.
  for (auto args : std::vector<std::vector<std::string>>{{}, {"a", "b"}, {"a", "b", "QUIET", "recursive"}}) {
    SCOPED_TRACE(std::to_string(args.size()) + " arguments");
    auto r = Fix(args);
    EXPECT_EQ(r.status, 15);
    lumtest::ExpectGolden("lumfix-missing-arguments.txt", r.out);
  }
}

TEST_F(LumFixCli, AppliesTheMatchingEntryWhereverItStands) {
  Bytes a = Version(1), b = Version(2), c = Version(3), target = Version(4);
  // The three entries build the same target from different old files, so only the size and
  // checksum of `old` can select the middle one.
  Put("p", lumtest::BuildPatchFile({Step(a, target), Step(b, target, 2), Step(c, target, 4)}));
  Put("old", b);
  auto r = Fix({"old", "p", "new"});
  // The status line shows the version text of the old file, the final line that of the new one.
  // ESC [9C moves nine columns right: " New file is" takes 12, and 12 + 9 = 21 is where "demo"
  // starts behind " Applying patches to ".
  EXPECT_EQ(r.out, Status(" to demo 2 (1.1.26)") + "OK\n New file is\x1b[9Cdemo 4 (1.1.26)\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Get("new"), target);
}

TEST_F(LumFixCli, QuietAndNoVersion) {
  Bytes a = Version(1), b = Version(2);
  Put("p", lumtest::BuildPatchFile({Step(a, b)}));
  Put("old", a);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Keywords are taken in any case of letters and between the file names too. QUIET silences
  // everything, while NOVERSION drops the version texts and with them the final line.
  const Case cases[] = {
      {{"QUIET", "old", "p", "new"}, ""},
      {{"old", "p", "new", "noversion"}, Status("") + "OK\n"},
      {{"old", "p", "new", "NoVersion", "quiet"}, ""},
      {{"old", "quiet", "p", "new", "RECURSIVE"}, ""},
  };
  for (const Case& c : cases) {
    auto r = Fix(c.args);
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Get("new"), b);
  }
}

TEST_F(LumFixCli, WithoutRecursiveExactlyOneEntryIsApplied) {
  Bytes a = Version(1), b = Version(2), c = Version(3);
  // The second entry would take the result of the first, so a run that went on would end with c
  // instead of b.
  Put("p", lumtest::BuildPatchFile({Step(a, b), Step(b, c)}));
  Put("old", a);
  auto r = Fix({"old", "p", "new", "NOVERSION"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Get("new"), b);
}

TEST_F(LumFixCli, RecursiveChainOfThree) {
  Bytes v1 = Version(1), v2 = Version(2), v3 = Version(3), v4 = Version(4);
  // Entries in another order than the chain.
  Put("p", lumtest::BuildPatchFile({Step(v3, v4, 3), Step(v1, v2, 2), Step(v2, v3, 4)}));
  Put("old", v1);
  auto r = Fix({"old", "p", "new", "RECURSIVE"});
  // After each "OK" ESC [1A goes back up to the status line, and the ESC [K in the next status
  // clears it, so the passes share one line on the screen. The newline in front of " New file is"
  // steps down from it again.
  EXPECT_EQ(r.out, Status(" to demo 1 (1.1.26)") + "OK\n\x1b[1A" + Status(" (pass 2) to demo 2 (1.1.26)") +
                       "OK\n\x1b[1A" + Status(" (pass 3) to demo 3 (1.1.26)") +
                       "OK\n\x1b[1A\n New file is\x1b[18Cdemo 4 (1.1.26)\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Get("new"), v4);

  r = Fix({"old", "p", "new", "RECURSIVE", "NOVERSION"});
  EXPECT_EQ(r.out, Status("") + "OK\n\x1b[1A" + Status(" (pass 2)") + "OK\n\x1b[1A" + Status(" (pass 3)") +
                       "OK\n\x1b[1A\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(LumFixCli, FinalLineColumnsFollowThePassNumber) {
  // n entries in a chain: the final line stands under the status line of pass n.
  const struct {
    // Pass 1 has no pass number in its status, hence 9. " (pass 9)" adds nine characters, which
    // gives 18, and " (pass 10)" adds ten, which gives 19.
    int entries;
    const char* columns;
  } cases[] = {{1, "9"}, {9, "18"}, {10, "19"}};
  for (const auto& c : cases) {
    std::vector<lumtest::Entry> entries;
    // A chain of n entries runs through n + 1 generations, the last of which is the expected new
    // file.
    for (int i = 1; i <= c.entries; i++) entries.push_back(Step(Version(i), Version(i + 1)));
    Put("p", lumtest::BuildPatchFile(entries));
    Put("old", Version(1));
    auto r = Fix({"old", "p", "new", "RECURSIVE"});
    EXPECT_EQ(r.status, 0);
    std::string last = "\n New file is\x1b[" + std::string(c.columns) + "Cdemo " + std::to_string(c.entries + 1) +
                       " (1.1.26)\n";
    // Only the end of the output is compared. This check keeps the subtraction below from wrapping
    // round when the output is shorter than that.
    ASSERT_GE(r.out.size(), last.size());
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << c.entries;
    EXPECT_EQ(Get("new"), Version(c.entries + 1));
  }
}

TEST_F(LumFixCli, RecursiveCircularReference) {
  Bytes a = Version(1), b = Version(2);
  Put("p", lumtest::BuildPatchFile({Step(a, b), Step(b, a)}));
  Put("old", a);
  auto r = Fix({"old", "p", "new", "RECURSIVE", "NOVERSION"});
  // Pass 2 makes `a` again, which entry 1 would take once more. Both passes report OK before the
  // circle is noticed, and the new file is then removed.
  EXPECT_EQ(r.out, Status("") + "OK\n\x1b[1A" + Status(" (pass 2)") + "OK\n\x1b[1A" +
                       "\nCircular reference. Patch aborted.\n" + kDeleted);
  EXPECT_EQ(r.status, 15);
  EXPECT_FALSE(Exists("new"));
}

TEST_F(LumFixCli, LaterEntryCopiesDataOutOfThePatchFile) {
  Bytes payload = "literal data carried by the first entry";
  Bytes a = "first old file", b = "second old", newa = "A:" + payload;
  lumtest::Entry e1 = lumtest::MakeEntry(a, newa, 1, {Data(newa)});
  // Entry 1 starts at 12; its data block's literal bytes begin after the
  // 24-byte header and the one-byte length field; skip the "A:".
  uint32_t offset = 12 + 24 + 1 + 2;
  Bytes newb = payload + "!";
  // Match positions count through the old file and on into the patch file. `b` has 10 bytes, so
  // byte 39 of the patch file is position 49.
  lumtest::Entry e2 = lumtest::MakeEntry(
      b, newb, 1, {Match(uint32_t(b.size()) + offset, uint32_t(payload.size())), Data("!")});
  Put("p", lumtest::BuildPatchFile({e1, e2}));
  Put("old", b);
  auto r = Fix({"old", "p", "new", "quiet"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Get("new"), newb);
  // Entry 1 must still work by itself from the same patch file.
  Put("old", a);
  r = Fix({"old", "p", "new", "quiet"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Get("new"), newa);
}

TEST_F(LumFixCli, EmptyOldFileAndEmptyNewFile) {
  // The entry has no blocks at all and is found by a size of 0. With no version text in either
  // file, the status has no suffix and no final line follows.
  Put("p", lumtest::BuildPatchFile({lumtest::MakeEntry("", "", 3, {})}));
  Put("old", "");
  auto r = Fix({"old", "p", "new"});
  EXPECT_EQ(r.out, Status("") + "OK\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Get("new"), "");
}

TEST_F(LumFixCli, PermissionBitsOfTheFirstOldFile) {
  Bytes v1 = Version(1), v2 = Version(2), v3 = Version(3);
  Put("p", lumtest::BuildPatchFile({Step(v1, v2), Step(v2, v3)}));
  Put("old", v1);
  for (mode_t mode : {mode_t(0640), mode_t(0755), mode_t(0600)}) {
    // With RECURSIVE the last pass reads an intermediate file, yet the new file must get the mode
    // of `old`.
    chmod((dir / "old").c_str(), mode);
    for (auto args : std::vector<std::vector<std::string>>{{"old", "p", "new", "quiet"},
                                                           {"old", "p", "new", "quiet", "recursive"}}) {
      // Without this the file would still be there from the run before, with a mode of its own.
      unlink((dir / "new").c_str());
      auto r = Fix(args);
      EXPECT_EQ(r.status, 0);
      struct stat st;
      ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
      // The mask drops the file type bits, which st_mode also holds.
      EXPECT_EQ(st.st_mode & 07777, mode) << args.size();
    }
  }
}

// Failures that end before the new file is opened leave a file of that name alone.
TEST_F(LumFixCli, FailuresBeforeTheNewFileIsOpened) {
  Bytes a = Version(1), b = Version(2);
  Bytes good = lumtest::BuildPatchFile({Step(a, b)});
  Bytes corrupt = good;
  // The total checksum is not made to fit again, so this file fails before any entry is looked at.
  corrupt[30] ^= 1;
  // Two entries are announced and one is there. That one takes `b`, so with `a` as the old file
  // the search has to go on to the second and meets the end of the file.
  Bytes shortchain = lumtest::BuildPatchFile({Step(b, a)}, 2);
  struct Case {
    const char* name;
    Bytes patch;
    Bytes old;
    std::vector<std::string> args;
    std::string out;
  };
  // The cases for formats 0, 1 and 7 change only the magic's fourth byte. Where that byte is 0 the
  // strings are given their lengths, 4 and 56, since a plain literal would end at the NUL.
  const Case cases[] = {
      {"missing old file", good, a, {"nope", "p", "new"}, "Error while opening nope.\n\n"},
      {"missing patch file", good, a, {"old", "nope", "new"}, "Error while opening nope.\n\n"},
      {"not a patch file", "PK\x03\x04 something else", a, {"old", "p", "new"},
       "File p is not a LumDelta patchfile.\n\n"},
      {"too short for a magic", "LDX", a, {"old", "p", "new"}, "File p is not a LumDelta patchfile.\n\n"},
      {"format 0", "LDX0" + good.substr(4), a, {"old", "p", "new"},
       "File format not supported - please use LumFix version 1.4\n"},
      {"format 1", "LDX1" + good.substr(4), a, {"old", "p", "new"},
       "File format not supported - please use LumFix version 1.6\n"},
      {"later format", "LDX7" + good.substr(4), a, {"old", "p", "new"},
       "File format not supported - please use LumFix version 7\n"},
      {"format byte 0, printed as it is", Bytes("LDX\0", 4) + good.substr(4), a, {"old", "p", "new"},
       std::string("File format not supported - please use LumFix version \0\n", 56)},
      {"total checksum", corrupt, a, {"old", "p", "new"}, "Corrupt patchfile p (CRC error)\n\n"},
      {"no matching entry", good, b, {"old", "p", "new"}, "No matching patches.\n"},
      {"same size, other checksum", good, Bytes(a.size(), 'x'), {"old", "p", "new"}, "No matching patches.\n"},
      {"no match with RECURSIVE", good, b, {"old", "p", "new", "RECURSIVE"}, "No matching patches.\n"},
      {"chain runs past the end", shortchain, a, {"old", "p", "new"}, "Bad patchfile (unexpected end of file)\n"},
      {"new file is the old file", good, a, {"old", "p", "old"}, "New file old is the old file or the patch file.\n\n"},
      {"new file is the patch file", good, a, {"old", "p", "./p"},
       "New file ./p is the old file or the patch file.\n\n"},
  };
  for (const Case& c : cases) {
    Put("p", c.patch);
    Put("old", c.old);
    // All three files are written again for each case, so a run that damaged one cannot affect the
    // next.
    Put("new", "precious");
    auto r = Fix(c.args);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.status, 15) << c.name;
    EXPECT_EQ(Get("new"), "precious") << c.name;
    EXPECT_EQ(Get("p"), c.patch) << c.name;
    EXPECT_EQ(Get("old"), c.old) << c.name;
  }
}

TEST_F(LumFixCli, NewFileThroughAHardLinkToAnInputIsRefused) {
  Bytes a = Version(1), b = Version(2);
  Put("p", lumtest::BuildPatchFile({Step(a, b)}));
  Put("old", a);
  ASSERT_EQ(link((dir / "old").c_str(), (dir / "alias").c_str()), 0);
  // The link's target is relative to the directory that holds the link, so it leads to the p
  // written above. Both names differ from those of the inputs, so comparing names would not be
  // enough.
  ASSERT_EQ(symlink("p", (dir / "plink").c_str()), 0);
  for (const char* name : {"alias", "plink"}) {
    auto r = Fix({"old", "p", name});
    EXPECT_EQ(r.status, 15) << name;
    EXPECT_EQ(r.out, "New file " + std::string(name) + " is the old file or the patch file.\n\n");
  }
  EXPECT_EQ(Get("old"), a);
}

// Failures after the new file was opened for writing remove it.
TEST_F(LumFixCli, FailuresAfterTheNewFileIsOpened) {
  Bytes a = Version(1), b = Version(2);
  // The blocks still decode to `b`; only the checksum announced for the result is wrong, so the
  // error comes after the whole file has been built.
  lumtest::Entry wrongcrc = Step(a, b);
  wrongcrc.crcnew ^= 1;
  // The types just below and just above the valid range of 1 to 4.
  lumtest::Entry type0 = Step(a, b), type5 = Step(a, b);
  type0.type = 0;
  type5.type = 5;
  // Position a.size() is the first one behind the old file. In the other types it would be byte 0
  // of the patch file, but type 3 reaches only the old file.
  lumtest::Entry outofrange = lumtest::MakeEntry(a, b, 3, {Match(uint32_t(a.size()), 1)});
  struct Case {
    const char* name;
    lumtest::Entry entry;
    std::string out;
  };
  const Case cases[] = {
      {"type 0", type0, Status("") + "Bad patchfile (illegal block type)\n" + kDeleted},
      {"type 5", type5, Status("") + "Bad patchfile (illegal block type)\n" + kDeleted},
      {"checksum of the result", wrongcrc, Status("") + " Patch failed - CRC error in new\n\n" + kDeleted},
      {"position out of range", outofrange, Status("") + "Bad patchfile p (position out of range)\n\n" + kDeleted},
  };
  for (const Case& c : cases) {
    Put("p", lumtest::BuildPatchFile({c.entry}));
    Put("old", a);
    // Unlike in the failures above, the earlier content is lost: the file is already open for
    // writing when the error turns up.
    Put("new", "precious");
    auto r = Fix({"old", "p", "new", "NOVERSION"});
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.status, 15) << c.name;
    EXPECT_FALSE(Exists("new")) << c.name;
  }
}

TEST_F(LumFixCli, CleanupNeverRemovesADeviceNode) {
  Bytes a = Version(1), b = Version(2);
  // A wrong result checksum makes lumfix fail with the new file open, which is when it would
  // normally delete it.
  lumtest::Entry wrongcrc = Step(a, b);
  wrongcrc.crcnew ^= 1;
  Put("p", lumtest::BuildPatchFile({wrongcrc}));
  Put("old", a);
  // A private node for the null device, so that no shared one is at stake.
  if (mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod not permitted";
  auto r = Fix({"old", "p", "null", "NOVERSION"});
  EXPECT_EQ(r.status, 15);
  // The text ends without a line about deletion, and the node must still exist.
  EXPECT_EQ(r.out, Status("") + " Patch failed - CRC error in null\n\n");
  EXPECT_TRUE(Exists("null"));
}

TEST_F(LumFixCli, TemporaryFileThatCannotBeCreated) {
  Bytes a = Version(1), b = Version(2), c = Version(3);
  Put("p", lumtest::BuildPatchFile({Step(a, b), Step(b, c)}));
  Put("old", a);
  // The first pass still reports OK, because a temporary file is needed only once a second pass
  // follows.
  auto r = Fix({"old", "p", "new", "recursive", "noversion"}, {"TMPDIR=" + (dir / "no-such-dir")});
  EXPECT_EQ(r.out, Status("") + "OK\nCannot open temporary file.\n" + kDeleted);
  EXPECT_EQ(r.status, 15);
  EXPECT_FALSE(Exists("new"));
}

TEST_F(LumFixCli, TemporaryFilesLeaveNothingBehind) {
  Bytes v1 = Version(1), v2 = Version(2), v3 = Version(3);
  Put("p", lumtest::BuildPatchFile({Step(v1, v2), Step(v2, v3)}));
  Put("old", v1);
  ASSERT_EQ(mkdir((dir / "tmp").c_str(), 0700), 0);
  auto r = Fix({"old", "p", "new", "recursive", "quiet"}, {"TMPDIR=" + (dir / "tmp")});
  EXPECT_EQ(r.status, 0);
  // rmdir fails on a directory that is not empty, so its success shows that the temporary files
  // are gone.
  EXPECT_EQ(rmdir((dir / "tmp").c_str()), 0) << "temporary directory not empty";
}

TEST_F(LumFixCli, FilesOfTwoGigabytesAreRefused) {
  Bytes a = Version(1), b = Version(2);
  Put("p", lumtest::BuildPatchFile({Step(a, b)}));
  // truncate needs an existing file. The size set next is 2^31, one byte more than a signed 32-bit
  // number can hold.
  Put("big", "");
  ASSERT_EQ(truncate((dir / "big").c_str(), 0x80000000LL), 0);  // sparse
  auto r = Fix({"big", "p", "new"});
  EXPECT_EQ(r.out, "File big is too large (2147483648 bytes or more).\n\n");
  EXPECT_EQ(r.status, 15);
  // Here p stands in as an old file that can be opened, so that the size of the patch file is what
  // gets refused.
  r = Fix({"p", "big", "new"});
  EXPECT_EQ(r.out, "File big is too large (2147483648 bytes or more).\n\n");
  EXPECT_EQ(r.status, 15);
}

}  // namespace

namespace {

// Seeded round trip through the decoder: random block lists in every coding,
// matches out of the old file and out of an earlier entry's literal data, encoded
// by the test helper, applied by lumfix, compared with the expected new file.
// On failure the message names the seed and case; LUMFIX_SEED replays one seed.
TEST_F(LumFixCli, RandomBlockStreamsRoundTrip) {
  const char* fixed = getenv("LUMFIX_SEED");
  uint32_t first = fixed ? uint32_t(strtoul(fixed, nullptr, 10)) : 1;
  // Seeds 1 to 60 by default, which makes 15 cases of each type.
  uint32_t count = fixed ? 1 : 60;
  for (uint32_t seed = first; seed < first + count; seed++) {
    std::mt19937 rng(seed);
    // Gives 0 to n - 1, and n must not be 0. The order of the calls decides what a seed produces,
    // so a call added or moved changes the case behind each seed.
    auto rand = [&rng](uint32_t n) { return uint32_t(rng() % n); };
    auto randomBytes = [&](size_t n) {
      Bytes b(n, '\0');
      // At least a quarter of the bytes are expected to be zero, which puts NULs all through the
      // data.
      for (char& c : b) c = char(rand(4) == 0 ? 0 : rand(256));
      return b;
    };
    // Seed 1 gives type 2, seed 3 type 4 and seed 4 type 1.
    int type = int(seed % 4) + 1;
    // At least one byte, because rand(old.size()) below must not get 0; the same goes for
    // `carried`.
    Bytes old = randomBytes(1 + rand(3000));
    Bytes carried = randomBytes(1 + rand(20000));  // long enough for u16/u24 lengths
    Bytes other = "unrelated old file " + std::to_string(seed);
    lumtest::Entry first_entry = lumtest::MakeEntry(other, carried, 1, {Data(carried)});
    // Where the carried bytes start in the patch file. The size of the length field depends on how
    // many there are, so it is asked for instead of assumed.
    uint32_t carriedat = 12 + 24 + uint32_t(lumtest::LengthField(1, false, uint32_t(carried.size())).size());

    std::vector<lumtest::Block> blocks;
    Bytes expected;
    // Up to 39 blocks. With none at all the expected file is empty.
    for (uint32_t n = rand(40); n > 0; n--) {
      // Type 3 draws only from the first two cases, since its matches cannot reach into the patch
      // file.
      switch (rand(type == 3 ? 2 : 3)) {
        case 0: {
          Bytes d = randomBytes(rand(type == 2 ? 300 : 200));
          blocks.push_back(Data(d));
          expected += d;
          break;
        }
        case 1: {
          uint32_t p = rand(uint32_t(old.size()));
          // The length may be 0 and may run up to the last byte: in an old file of 100 bytes, p =
          // 90 allows 0 to 10.
          uint32_t len = rand(uint32_t(old.size()) - p + 1);
          blocks.push_back(Match(p, len));
          expected += old.substr(p, len);
          break;
        }
        default: {
          uint32_t p = rand(uint32_t(carried.size()));
          uint32_t len = rand(uint32_t(carried.size()) - p + 1);
          // The mask can only shorten the match, so it stays inside `carried`: 17000 becomes 616.
          // Matches out of the old file need no mask, with 3000 bytes at most.
          if (type == 2) len &= 0x3fff;  // type 2 lengths have 14 bits
          blocks.push_back(Match(uint32_t(old.size()) + carriedat + p, len));
          expected += carried.substr(p, len);
          break;
        }
      }
    }
    // The carrying entry has to come first, because `carriedat` counts from the start of the
    // entries.
    Put("p", lumtest::BuildPatchFile({first_entry, lumtest::MakeEntry(old, expected, type, blocks)}));
    Put("old", old);
    auto r = Fix({"old", "p", "new", "QUIET"});
    // ASSERT ends the test at the first seed that fails, so the seed in the message is the one to
    // replay.
    ASSERT_EQ(r.status, 0) << "seed " << seed << " type " << type << ": " << r.out;
    ASSERT_EQ(Get("new"), expected) << "seed " << seed << " type " << type;
  }
}

}  // namespace
