// Runs of the built programs on one patch file at the same time: a second
// lumdelta waits for the first (saying so once) and both entries apply; a run
// that fails while another waits takes nothing of the other's with it; lumfix
// RECURSIVE while lumdelta appends ends with the newest version or the one
// before it. A run is held in the middle of its work through its output pipe
// (patch_fixture.h), so the order of events does not depend on timing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "patch_fixture.h"

namespace {

using lumtest::Bytes;
using lumtest::EndOf;
using lumtest::ReadFile;
using lumtest::WriteFile;

const std::string kWaiting = "Waiting for another run to finish with p.pch.\n";

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

class ConcurrentRuns : public lumtest::PatchFiles {
 protected:
  const Bytes e3 = lumtest::Noise(5000, 41), f3 = lumtest::Revise(e3, 700, 42);

  void SetUp() override {
    PatchFiles::SetUp();
    WriteFile(dir / "e3", e3);
    WriteFile(dir / "f3", f3);
  }

  // old -> new in MODE 1, held in the middle of its block stream with the
  // patch file locked. `transcript` is its output uninterrupted.
  std::unique_ptr<lumtest::Running> HoldAppending(const std::string& transcript,
                                                  const lumtest::StartOptions& options = {}) {
    return lumtest::Hold(LUMDELTA_PATH, {"old", "new", "p.pch", "MODE", "1"}, dir.path(),
                         EndOf(transcript, "\r 10%"), EndOf(transcript, " 100%\n"), options);
  }

  std::string Transcript(bool existing) {
    if (existing)
      WriteFile(dir / "p.pch", base);
    else
      remove((dir / "p.pch").c_str());
    const std::string out = Delta({"old", "new", "p.pch", "MODE", "1"}).out;
    if (existing)
      WriteFile(dir / "p.pch", base);
    else
      remove((dir / "p.pch").c_str());
    return out;
  }
};

TEST_F(ConcurrentRuns, SecondLumDeltaWaitsAndBothEntriesApply) {
  auto first = HoldAppending(Transcript(true));
  lumtest::Running second(LUMDELTA_PATH, {"e3", "f3", "p.pch"}, dir.path());
  ASSERT_TRUE(second.WaitFor(kWaiting)) << second.seen();
  EXPECT_EQ(first->Finish().status, 0);
  auto r = second.Finish();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Count(r.out, "Waiting"), 1u) << r.out;
  // It read the patch file only once the first run was done with it.
  EXPECT_NE(r.out.find(" File p.pch contains patches for 3 files - appending new data.\n"), std::string::npos)
      << r.out;
  ExpectEarlierEntriesApply("after both runs");
  ExpectApplies("old", neu, "first run");
  ExpectApplies("e3", f3, "second run");
}

// The first run fails (a file-size limit) while the second waits: its restore,
// or the removal of the patch file it created, happens before the second run
// reads the file, so the second run's entry stays.
TEST_F(ConcurrentRuns, FailingRunTakesNothingOfTheWaitingOne) {
  for (bool existing : {true, false}) {
    const std::string context = existing ? "existing patch file" : "new patch file";
    lumtest::StartOptions limited;
    limited.filelimit = existing ? base.size() + 5000 : 5000;
    auto first = HoldAppending(Transcript(existing), limited);
    lumtest::Running second(LUMDELTA_PATH, {"e3", "f3", "p.pch"}, dir.path());
    ASSERT_TRUE(second.WaitFor(kWaiting)) << context << "\n" << second.seen();
    auto r = first->Finish();
    EXPECT_EQ(r.status, 15) << context << "\n" << r.out;
    EXPECT_EQ(r.out.find("deleted") != std::string::npos, !existing) << context << "\n" << r.out;
    r = second.Finish();
    EXPECT_EQ(r.status, 0) << context << "\n" << r.out;
    // The file the first run created went; the second run made its own.
    if (!existing) {
      EXPECT_NE(r.out.find(" Creating patchfile\n"), std::string::npos) << r.out;
    }
    ExpectApplies("e3", f3, context);
    if (existing) ExpectEarlierEntriesApply(context);
    auto fix = Fix({"old", "p.pch", "out"});
    EXPECT_EQ(fix.out, "No matching patches.\n") << context;
  }
}

// Started at the same moment on a patch file that does not exist yet: one
// creates it, the other appends.
TEST_F(ConcurrentRuns, TwoLumDeltaRunsStartedTogether) {
  for (int k = 0; k < 5; k++) {
    remove((dir / "p.pch").c_str());
    lumtest::Running a(LUMDELTA_PATH, {"old", "new", "p.pch"}, dir.path());
    lumtest::Running b(LUMDELTA_PATH, {"e3", "f3", "p.pch", "MODE", "2"}, dir.path());
    auto ra = a.Finish(), rb = b.Finish();
    EXPECT_EQ(ra.status, 0) << k << "\n" << ra.out;
    EXPECT_EQ(rb.status, 0) << k << "\n" << rb.out;
    EXPECT_EQ(Count(ra.out + rb.out, " Creating patchfile\n"), 1u) << k;
    ExpectApplies("old", neu, "round " + std::to_string(k));
    ExpectApplies("e3", f3, "round " + std::to_string(k));
  }
}

// lumfix RECURSIVE over v1 -> v2 -> v3 while lumdelta appends v3 -> v4.
class FixWhileAppending : public ::testing::Test {
 protected:
  lumtest::TempDir dir;
  const Bytes v1 = lumtest::Noise(60000, 51), v2 = lumtest::Revise(v1, 300, 52), v3 = lumtest::Revise(v2, 300, 53),
              v4 = lumtest::Revise(v3, 300, 54);
  const std::vector<std::string> fix{"v1", "p.pch", "out", "RECURSIVE", "NOVERSION"};
  const std::vector<std::string> append{"v3", "v4", "p.pch", "MODE", "1"};
  Bytes chain;

  void SetUp() override {
    WriteFile(dir / "v1", v1);
    WriteFile(dir / "v2", v2);
    WriteFile(dir / "v3", v3);
    WriteFile(dir / "v4", v4);
    ASSERT_EQ(lumtest::RunProgram(LUMDELTA_PATH, {"v1", "v2", "p.pch"}, dir.path()).status, 0);
    ASSERT_EQ(lumtest::RunProgram(LUMDELTA_PATH, {"v2", "v3", "p.pch", "MODE", "4"}, dir.path()).status, 0);
    chain = ReadFile(dir / "p.pch");
  }

  std::string Transcript(const char* program, const std::vector<std::string>& args) {
    const std::string out = lumtest::RunProgram(program, args, dir.path()).out;
    WriteFile(dir / "p.pch", chain);
    return out;
  }
};

// lumdelta holds the patch file: lumfix waits before its first pass, then
// goes through all of the chain, the new entry included.
TEST_F(FixWhileAppending, LumFixWaitsForTheAppend) {
  const std::string t = Transcript(LUMDELTA_PATH, append);
  auto appending = lumtest::Hold(LUMDELTA_PATH, append, dir.path(), EndOf(t, "\r 10%"), EndOf(t, " 100%\n"));
  lumtest::Running fixing(LUMFIX_PATH, fix, dir.path());
  ASSERT_TRUE(fixing.WaitFor(kWaiting)) << fixing.seen();
  EXPECT_EQ(appending->Finish().status, 0);
  auto r = fixing.Finish();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("(pass 3)... OK\n"), std::string::npos) << r.out;
  EXPECT_TRUE(ReadFile(dir / "out") == v4);
}

// lumdelta appends between two passes of lumfix: lumfix is held where it
// reports its first pass (the patch file no longer locked), lumdelta takes the
// patch file, and lumfix's next pass comes after the append (waiting for it
// or not) and sees one entry more than the first pass did, so the marks of
// applied entries must grow.
TEST_F(FixWhileAppending, LumDeltaAppendsBetweenPasses) {
  const std::string t = Transcript(LUMFIX_PATH, fix);
  auto fixing = lumtest::Hold(LUMFIX_PATH, fix, dir.path(), EndOf(t, "patches... "), EndOf(t, "OK\n"));
  lumtest::Running appending(LUMDELTA_PATH, append, dir.path());
  // Printed once it holds the patch file (maybe after waiting for lumfix's pass).
  ASSERT_TRUE(appending.WaitFor(" CRC old...\n")) << appending.seen();
  auto r = fixing->Finish();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("(pass 3)... OK\n"), std::string::npos) << r.out;
  EXPECT_TRUE(ReadFile(dir / "out") == v4);
  EXPECT_EQ(appending.Finish().status, 0);
}

}  // namespace
