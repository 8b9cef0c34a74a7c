// lumdelta end to end: the built program run in a fresh directory, its standard
// output compared byte for byte (whole transcripts with golden files), its exit
// status, and the patch file it leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "golden.h"
#include "patchwriter.h"
#include "runprogram.h"
#include "tempdir.h"

namespace {

using lumtest::Bytes;
using lumtest::FileExists;
using lumtest::ReadFile;
using lumtest::WriteFile;

// Cursor up one line, then erase to its end: a progress line ends in a newline, so this wipes it
// before the next text takes its place.
const std::string kUp = "\x1b[1A\x1b[K";

// old: 64 distinct bytes; new: its first 20, "***", then 30 more. Quick mode
// codes it as match 20 at d 0, data "***", match 30 at d 0.
const Bytes kOld = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-";
// 53 bytes in all: 20 + 3 + 30.
const Bytes kNew = kOld.substr(0, 20) + "***" + kOld.substr(20, 30);
// The length is spelled out because the stream holds zero bytes, at which a plain C string would
// end. In 0x94 and 0x9e the high bit is set on the match lengths 20 and 30, while 0x03 without it
// announces three data bytes.
const Bytes kStream("\x94\x00" "\x03***" "\x9e\x00", 8);

// Big-endian, as the patch file stores its numbers: U32(28) is 00 00 00 1c. The char casts keep
// the low byte of each shift and are needed inside the braces, where narrowing is an error.
Bytes U32(uint32_t v) {
  return Bytes{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// The listing names the total checksum of the patch file the run left.
void ExpectTotalCrcShown(const std::string& out, const Bytes& patch) {
  EXPECT_NE(out.find(lumtest::TotalCrcLine(patch)), std::string::npos) << "no" << lumtest::TotalCrcLine(patch);
}

// gtest builds a new fixture object for each test, so the directory starts out fresh and no patch
// file carries over from one test to the next.
class LumDeltaCli : public ::testing::Test {
 protected:
  lumtest::TempDir dir;

  // Status and output are returned unchecked, since many tests expect a refusal.
  lumtest::RunResult Delta(const std::vector<std::string>& args) { return lumtest::RunProgram(LUMDELTA_PATH, args, dir.path()); }
  lumtest::RunResult Fix(const std::vector<std::string>& args) { return lumtest::RunProgram(LUMFIX_PATH, args, dir.path()); }

  // Leaves any patch file in place. A test that calls this again for another round has to remove
  // p.pch or choose another patch name itself.
  void Files(const Bytes& old, const Bytes& neu) {
    WriteFile(dir / "old", old);
    WriteFile(dir / "new", neu);
  }

  // lumfix rebuilds `expected` from old file `old` and the patch file.
  void ExpectApplies(const std::string& old, const Bytes& expected) {
    // The patch name is fixed, so entries written to another patch file are not covered. ASSERT_EQ
    // leaves just this helper: after a failure here the calling test goes on.
    auto r = Fix({old, "p.pch", "out"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFile(dir / "out"), expected);
  }
};

TEST_F(LumDeltaCli, QuickModeCreatesAPatchFile) {
  Files(kOld, kNew);
  auto r = Delta({"old", "new", "p.pch"});
  const uint32_t crcold = lumtest::Crc(kOld), crcnew = lumtest::Crc(kNew);
  // The leading 28 counts what follows it in the entry: five more numbers (20 bytes) and the 8
  // stream bytes. They are the old file's size, the checksums of old and new, the coding type 3
  // and the number of blocks, here also 3.
  const Bytes entry = U32(28) + U32(64) + U32(crcold) + U32(crcnew) + U32(3) + U32(3) + kStream;
  const Bytes body = U32(1) + entry;
  // The total checksum covers everything behind itself, the entry count included, so it changes
  // with each appended entry.
  const Bytes patch = "LDX2" + U32(lumtest::Crc(body)) + body;
  EXPECT_EQ(r.status, 0);
  lumtest::ExpectGolden("lumdelta-quick.txt", r.out);
  EXPECT_EQ(ReadFile(dir / "p.pch"), patch);
  ExpectTotalCrcShown(r.out, patch);
  ExpectApplies("old", kNew);

  // The same old file a second time: refused, the patch file unchanged.
  r = Delta({"old", "new", "p.pch"});
  EXPECT_EQ(r.status, 5);
  // The whole output is compared: both progress lines are wiped again and nothing follows the
  // refusal.
  EXPECT_EQ(r.out, "Working on old\n CRC old...\n" + kUp + " CRC patch...\n" + kUp +
                       "Patches for old already in p.pch.\n");
  EXPECT_EQ(ReadFile(dir / "p.pch"), patch);
}

TEST_F(LumDeltaCli, VerboseListsEveryBlockInsteadOfProgress) {
  Files(kOld, kNew);
  auto r = Delta({"VERBOSE", "old", "new", "p.pch"});
  EXPECT_EQ(r.status, 0);
  const Bytes patch = ReadFile(dir / "p.pch");
  lumtest::ExpectGolden("lumdelta-quick-verbose.txt", r.out);
  ExpectTotalCrcShown(r.out, patch);
  // DEEP without AUTO changes nothing.
  ASSERT_EQ(unlink((dir / "p.pch").c_str()), 0);
  // Keywords work in either case and on either side of the file names, so this must print the same
  // transcript as VERBOSE in front. The patch file had to go first, or the run would be refused
  // because the old file already has an entry.
  auto deep = Delta({"old", "new", "p.pch", "deep", "Verbose"});
  EXPECT_EQ(deep.out, r.out);
  EXPECT_EQ(ReadFile(dir / "p.pch"), patch);

  // Block lines name the old file in full, however long its name.
  std::string name;
  // Three nested directories of 200 characters each make a path of 606 characters with the slashes
  // and "/old", while each component stays below the usual limit of 255. mkdir creates one level
  // per call, hence the growing name.
  for (int level = 0; level < 3; level++) {
    name += (level > 0 ? "/" : "") + std::string(200, char('a' + level));
    ASSERT_EQ(mkdir((dir / name).c_str(), 0700), 0);
  }
  name += "/old";
  WriteFile(dir / name, kOld);
  // A separate patch file, because p.pch already has an entry for an old file with these contents.
  auto longname = Delta({name, "new", "q.pch", "MODE", "3", "VERBOSE"});
  EXPECT_EQ(longname.status, 0);
  EXPECT_NE(longname.out.find("       0 match:       20 bytes from position        0 in " + name + "\n"),
            std::string::npos)
      << longname.out;
}

TEST_F(LumDeltaCli, AppendingKeepsTheFirstEntryAndShowsVersions) {
  Files(kOld, kNew);
  ASSERT_EQ(Delta({"old", "new", "p.pch"}).status, 0);
  const Bytes first = ReadFile(dir / "p.pch");
  // The version line in front is 24 bytes long, so kNew sits in old2 at offset 24, which gives the
  // d 24 of the first match.
  const Bytes old2 = "$VER: demo 1.0 (1.1.98)\n" + kNew, new2 = kNew + "$VER: demo 2.0";
  WriteFile(dir / "old2", old2);
  WriteFile(dir / "new2", new2);
  auto r = Delta({"old2", "new2", "p.pch", "mode", "3"});
  EXPECT_EQ(r.status, 0);
  const Bytes patch = ReadFile(dir / "p.pch");
  ASSERT_GT(patch.size(), first.size());
  // The comparison starts behind the 12-byte header (magic, checksum, count), whose checksum and
  // count must change when an entry is added.
  EXPECT_EQ(patch.substr(12, first.size() - 12), first.substr(12));
  EXPECT_EQ(patch.substr(8, 4), U32(2));
  // MODE 3: new2 = 53 bytes at d 24, "$VER: demo " (11 bytes) back at 0 (d -77,
  // a relative offset), and the data "2.0".
  const Bytes stream("\xb5\x18" "\x8b\xff\x3f\xb3" "\x03" "2.0", 10);
  // The new entry's six numbers take 24 bytes; its stream runs from there to the end of the file.
  EXPECT_EQ(patch.substr(first.size() + 24), stream);
  // Both entries listed, the new one (type 3, 30 bytes) behind the first.
  lumtest::ExpectGolden("lumdelta-listing-two-entries.txt", r.out);
  ExpectTotalCrcShown(r.out, patch);
  ExpectApplies("old", kNew);
  ExpectApplies("old2", new2);
}

TEST_F(LumDeltaCli, EmptyOrEntrylessPatchFilesAreExtended) {
  Files(kOld, kNew);
  // A file of zero bytes counts as a patch file still to be created, not as a damaged one.
  WriteFile(dir / "p.pch", "");
  auto r = Delta({"old", "new", "p.pch"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(" Creating patchfile\n"), std::string::npos);
  ExpectApplies("old", kNew);

  // A valid patch file without entries: "0 file" without plural, then one entry.
  WriteFile(dir / "p.pch", lumtest::BuildPatchFile({}));
  r = Delta({"old", "new", "p.pch"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(" File p.pch contains patches for 0 file - appending new data.\n"), std::string::npos);
  EXPECT_NE(r.out.find(" File p.pch contains patches for 1 file.\n"), std::string::npos);
  ExpectApplies("old", kNew);
}

TEST_F(LumDeltaCli, EmptyOldAndEmptyNewFiles) {
  Files("", "");
  auto r = Delta({"old", "new", "p.pch"});
  EXPECT_EQ(r.status, 0);
  // The size 20 covers just the five numbers behind it: with no blocks there is no stream. The
  // checksum of an empty file is 0.
  const Bytes body = U32(1) + U32(20) + U32(0) + U32(0) + U32(0) + U32(3) + U32(0);
  const Bytes patch = "LDX2" + U32(lumtest::Crc(body)) + body;
  EXPECT_EQ(ReadFile(dir / "p.pch"), patch);
  lumtest::ExpectGolden("lumdelta-empty-files.txt", r.out);
  ExpectTotalCrcShown(r.out, patch);
  ExpectApplies("old", "");
}

// Each output is `text` followed by the golden file `golden` (none when null).
TEST_F(LumDeltaCli, UsageErrors) {
  Files(kOld, kNew);
  const char* const usage = "lumdelta-usage.txt";  // what follows a mode message
  // A MODE value that is not a number reads as 0, be it "three" or, with MODE in front, the file
  // name "old". MODE as the last argument gives 5. Both lie outside 1 to 4 and end in the mode
  // message.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string text;
    const char* golden;
  } cases[] = {
      {{"old", "new", "p.pch", "MODE", "0"}, 5, "Mode 0 not available: use 1 to 4.\n", usage},
      {{"old", "new", "p.pch", "mode", "5"}, 5, "Mode 5 not available: use 1 to 4.\n", usage},
      {{"old", "new", "p.pch", "MoDe", "three"}, 5, "Mode 0 not available: use 1 to 4.\n", usage},
      {{"old", "new", "p.pch", "MODE"}, 5, "Mode 5 not available: use 1 to 4.\n", usage},
      {{"old", "new", "p.pch", "MODE", "-2"}, 5, "Mode -2 not available: use 1 to 4.\n", usage},
      {{"AUTO", "old", "new", "p.pch", "MODE", "9"}, 5, "Mode 9 not available: use 1 to 4.\n", usage},
      {{"old", "new", "p.pch", "VARY"}, 5, "", "lumdelta-missing-arguments.txt"},
      {{"old", "new"}, 5, "", "lumdelta-missing-arguments.txt"},
      {{}, 5, "", "lumdelta-missing-arguments.txt"},
      {{"MODE", "old", "new", "p.pch"}, 5, "Mode 0 not available: use 1 to 4.\n", usage},
      {{"old", "new", "p.pch", "?"}, 0, "", "lumdelta-help.txt"},
      {{"nosuch", "new", "p.pch"}, 10, "\nError while opening nosuch.\n\n", nullptr},
      {{"old", "nosuch", "p.pch"}, 10, "\nError while opening nosuch.\n\n", nullptr},
      {{"old", "new", "nodir/p.pch"}, 10, "\nError while opening nodir/p.pch.\n\n", nullptr},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    // The cases have no names, so a failure is labelled with its arguments.
    SCOPED_TRACE(line);
    auto r = Delta(c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.golden == nullptr) {
      EXPECT_EQ(r.out, c.text);
    } else {
      EXPECT_EQ(r.out.substr(0, c.text.size()), c.text);
      // substr throws when its start lies beyond the end. Capping the start lets an output shorter
      // than the text show up as a failed comparison instead of an exception.
      lumtest::ExpectGolden(c.golden, r.out.substr(std::min(c.text.size(), r.out.size())));
    }
    EXPECT_FALSE(FileExists(dir / "p.pch"));
  }
}

TEST_F(LumDeltaCli, KeywordValuesAreConsumedWhateverTheySay) {
  Files(kOld, kNew);
  // VARY takes AUTO as its value (0), so AUTO is not set and quick mode runs;
  // a fourth positional argument is ignored.
  auto r = Delta({"old", "VARY", "AUTO", "new", "p.pch", "extra"});
  EXPECT_EQ(r.status, 0) << r.out;
  // VARY moves the quick threshold (minlength - 4 for short matches), and
  // values below -3 count as -3.
  const struct {
    // The cases bracket the limit from both sides: a match of 3 bytes is coded at -7 (taken as -3)
    // but becomes data at -2, and one of 11 bytes is coded at 5 but not at 6.
    const char* vary;
    Bytes neu;
    // Where data starts with a letter such as "a", the literal is split after the length byte,
    // because a hex escape would otherwise swallow the letters that are hex digits.
    Bytes stream;
  } cases[] = {
      {"-7", "abc!!!!", Bytes("\x83\x00" "\x04!!!!", 7)},
      {"-2", "abc!!!!", Bytes("\x07" "abc!!!!", 8)},
      {"5", kOld.substr(0, 11) + "!", Bytes("\x8b\x00" "\x01!", 4)},
      {"6", kOld.substr(0, 11) + "!", "\x0c" + kOld.substr(0, 11) + "!"},
  };
  for (const auto& c : cases) {
    Files(kOld, c.neu);
    // Each case needs its own patch file: the old file is the same throughout, and a second entry
    // for it would be refused.
    const std::string name = std::string("p") + c.vary;
    r = Delta({"old", "new", name, "vary", c.vary});
    EXPECT_EQ(r.status, 0) << r.out;
    // The stream starts at 36: 12 bytes of header and 24 of the entry's numbers.
    EXPECT_EQ(ReadFile(dir / name).substr(36), c.stream) << c.vary;
  }
}

TEST_F(LumDeltaCli, Mode3BuildsListsUpTo2097152OldFileBytes) {
  // 2097152 is 2^21, the largest size that still gets lists; the second round is one byte over.
  for (int32_t size : {2097152, 2097153}) {
    Bytes old(size_t(size), 0);
    uint32_t x = 12345;
    // A fixed seed makes the data the same in each run. The top byte is taken because the low bits
    // of such a generator repeat after short periods.
    for (auto& c : old) c = char((x = x * 1103515245 + 12345) >> 24);
    // 14 bytes replace 100, so the tail lies 86 bytes further on in the old file. Two long matches
    // around a little data keep the patch file below the 200 bytes checked at the end.
    Bytes neu = old.substr(0, 1000000) + "inserted bytes" + old.substr(1000100);
    Files(old, neu);
    // The result is ignored because the first round has no patch file yet. Removing it keeps the
    // size check to a single entry.
    unlink((dir / "p.pch").c_str());
    auto r = Delta({"old", "new", "p.pch", "MODE", "3"});
    EXPECT_EQ(r.status, 0) << size;
    // Both sides are truth values: the output must begin with the sorting notice at the limit and
    // must not above it. rfind with position 0 tests the beginning alone.
    EXPECT_EQ(r.out.rfind("Sorting old...\n" + kUp + "\x1b[1A\nWorking on old\n", 0) == 0, size == 2097152) << size;
    EXPECT_EQ(r.out.find("Sorting"), size == 2097152 ? 0 : std::string::npos) << size;
    ExpectApplies("old", neu);
    EXPECT_LT(ReadFile(dir / "p.pch").size(), 200u) << size;
  }
}

TEST_F(LumDeltaCli, UnusablePatchFilesAreLeftAlone) {
  Files(kOld, kNew);
  Bytes valid = lumtest::BuildPatchFile({lumtest::MakeEntry("x", "y", 3, {lumtest::Data("y")})});
  Bytes badcrc = valid;
  // Byte 20 lies inside the first entry, in its old file checksum, so the header stays readable
  // and the total checksum no longer fits.
  badcrc[20] ^= 1;
  Bytes trailing = valid + "!";
  // With the checksum made right again, the extra byte itself has to cause the refusal.
  lumtest::FixTotalChecksum(trailing);
  Bytes shortentry = lumtest::BuildPatchFile({lumtest::MakeEntry("x", "y", 3, {lumtest::Data("y")})}, 2);
  const std::string eof = "Bad patchfile (unexpected end of file)\n";
  const struct {
    const char* name;
    Bytes patch;
    std::string message;
  } cases[] = {
      {"older format", "LDX1" + valid.substr(4), "Bad patchfile version.\n"},
      {"later format", "LDX7" + valid.substr(4), "Bad patchfile version.\n"},
      {"foreign file", "GIF89a and more", "File p.pch is not a LumDelta patchfile.\n"},
      {"shorter than a magic", "LD", eof},
      {"header cut short", "LDX2\x00\x00", eof},
      {"total checksum wrong", badcrc, "Bad patchfile (CRC error).\n"},
      {"bytes behind the last entry", trailing, eof},
      {"count larger than the entries", shortentry, eof},
  };
  for (const auto& c : cases) {
    WriteFile(dir / "p.pch", c.patch);
    auto r = Delta({"old", "new", "p.pch"});
    EXPECT_EQ(r.status, 15) << c.name;
    const size_t at = r.out.find(c.message);
    // Progress text may come before the message, but nothing may come after it.
    EXPECT_TRUE(at != std::string::npos && at + c.message.size() == r.out.size()) << c.name << ": " << r.out;
    EXPECT_EQ(ReadFile(dir / "p.pch"), c.patch) << c.name;
  }
}

// The patch file is never one of the inputs, never anything but a regular
// file, and nothing is written before these refusals.
TEST_F(LumDeltaCli, RefusesAPatchFileThatIsAnInputOrNotARegularFile) {
  Files(kOld, kNew);
  // The two links reach the inputs under other names, so comparing file names would not be enough
  // to refuse them.
  ASSERT_EQ(link((dir / "old").c_str(), (dir / "hardlink").c_str()), 0);
  ASSERT_EQ(symlink("new", (dir / "softlink").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"old", "new", "old"}, 5, "Patchfile old is the old file or the new file.\n"},
      {{"old", "new", "new"}, 5, "Patchfile new is the old file or the new file.\n"},
      {{"old", "new", "hardlink"}, 5, "Patchfile hardlink is the old file or the new file.\n"},
      {{"old", "new", "softlink"}, 5, "Patchfile softlink is the old file or the new file.\n"},
      {{"old", "new", "/dev/null"}, 10, "File /dev/null is not a regular file.\n"},
      {{"old", "new", "folder"}, 10, "File folder is not a regular file.\n"},
  };
  for (const auto& c : cases) {
    auto r = Delta(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[2];
    EXPECT_EQ(r.out, c.out) << c.args[2];
  }
  EXPECT_EQ(ReadFile(dir / "old"), kOld);
  EXPECT_EQ(ReadFile(dir / "new"), kNew);
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  // The device node must still be there, neither deleted nor replaced by a regular file.
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(LumDeltaCli, FilesOf2GBAndMoreAreRefused) {
  Files(kOld, kNew);
  // 2147483648, one more than a signed 32-bit number can hold. The cast comes first so that the
  // shift is done in off_t, not in int.
  const off_t big = off_t(1) << 31;
  for (const char* name : {"bigold", "bignew", "bigpatch"}) {
    FILE* f = fopen((dir / name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), big), 0);  // sparse
    fclose(f);
  }
  const struct {
    std::vector<std::string> args;
    const char* big;
  } cases[] = {
      {{"bigold", "new", "p.pch"}, "bigold"},
      {{"old", "bignew", "p.pch"}, "bignew"},
      {{"old", "new", "bigpatch"}, "bigpatch"},
  };
  for (const auto& c : cases) {
    auto r = Delta(c.args);
    EXPECT_EQ(r.status, 15) << c.big;
    EXPECT_EQ(r.out, std::string("File ") + c.big + " is too large (2147483648 bytes or more).\n");
    EXPECT_FALSE(FileExists(dir / "p.pch")) << c.big;
  }
  struct stat st;
  ASSERT_EQ(stat((dir / "bigpatch").c_str(), &st), 0);
  // The oversized patch file itself must keep its length; the refusal neither truncates nor
  // deletes it.
  EXPECT_EQ(st.st_size, big);
}

// The limit is the size in bytes a file may reach, not the amount added, so a caller that appends
// has to include what the file already holds.
lumtest::RunResult DeltaWithFileLimit(const lumtest::TempDir& dir, const std::vector<std::string>& args,
                                      rlim_t limit) {
  return lumtest::RunProgramWithFileLimit(LUMDELTA_PATH, args, dir.path(), limit);
}

TEST_F(LumDeltaCli, AFailedAppendRestoresThePatchFileExactly) {
  Files(kOld, kNew);
  ASSERT_EQ(Delta({"old", "new", "p.pch"}).status, 0);
  const Bytes before = ReadFile(dir / "p.pch");
  Bytes old2(5000, 0), new2(5000, 0);
  // Neighbouring bytes differ by 7 or 8 in old2 and by 13 or 14 in new2, so the files share no
  // two-byte run. The new file is coded as data and its stream far exceeds the 100 bytes allowed
  // below.
  for (size_t k = 0; k < old2.size(); k++) old2[k] = char(k * 7 + k / 251), new2[k] = char(k * 13 + k / 13);
  WriteFile(dir / "old2", old2);
  WriteFile(dir / "new2", new2);
  // The placeholder fits, the block stream does not.
  auto r = DeltaWithFileLimit(dir, {"old2", "new2", "p.pch"}, before.size() + 100);
  EXPECT_EQ(r.status, 15);
  EXPECT_NE(r.out.find("\nError while closing p.pch.\n\n"), std::string::npos) << r.out;
  // The existing patch file must be put back, not removed, so no deletion may be reported.
  EXPECT_EQ(r.out.find("deleted"), std::string::npos);
  EXPECT_EQ(ReadFile(dir / "p.pch"), before);
  ExpectApplies("old", kNew);

  // A patch file this run created is removed instead.
  r = DeltaWithFileLimit(dir, {"old2", "new2", "q.pch"}, 100);
  EXPECT_EQ(r.status, 15);
  EXPECT_NE(r.out.find("\nError while closing q.pch.\n\nFile q.pch deleted.\n"), std::string::npos) << r.out;
  EXPECT_FALSE(FileExists(dir / "q.pch"));
}

}  // namespace
