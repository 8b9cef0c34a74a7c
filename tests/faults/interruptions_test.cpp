// Interrupted runs of the built programs: real signals at chosen points, a
// reader that goes away, a file-size limit with SIGXFSZ at its default action,
// and SIGKILL at random moments. Whatever happens, every entry that the patch
// file held before still applies byte for byte, the next lumdelta run
// succeeds, and lumfix leaves no new file behind.
//
// A run is held between two of its status lines (patch_fixture.h): it cannot
// pass the second, and the signal goes out once it has passed the first, so
// the signal lands in the stretch of work between the two.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "patch_fixture.h"

namespace {

using lumtest::Bytes;
using lumtest::EndOf;
using lumtest::FileExists;
using lumtest::ReadFile;
using lumtest::WriteFile;

const std::string kInterrupted = "\nInterrupted.\n";
const std::string kDeleted = "File p.pch deleted.\n";

class Interruptions : public lumtest::PatchFiles {
 protected:
  // The patch file as a row starts from: `base`, or none.
  void Reset(bool existing) {
    if (existing)
      WriteFile(dir / "p.pch", base);
    else
      remove((dir / "p.pch").c_str());
  }

  // The outcome of a run that failed: the patch file as it was (or gone),
  // every earlier entry applies, and the next run succeeds.
  void ExpectNothingLost(bool existing, const std::string& context) {
    if (existing) {
      EXPECT_EQ(ReadFile(dir / "p.pch"), base) << context;
      ExpectEarlierEntriesApply(context);
    } else {
      EXPECT_FALSE(FileExists(dir / "p.pch")) << context;
    }
    ExpectNextRunSucceeds(context);
    if (existing) ExpectEarlierEntriesApply(context + ", after the next run");
  }
};

TEST_F(Interruptions, LumDeltaSignalsAtEveryStage) {
  // Stages by the status lines around them. `from` and `until` are searched
  // in the transcript of the same run uninterrupted, `until` after `from`.
  // What the patch file holds once the run has passed `from`: anything, the
  // whole new entry behind the old header, or the whole new patch file.
  enum Held { Any, Tail, Whole };
  const std::string kTotal = " CRC total ";  // the line that follows the header's rewrite
  const struct {
    const char* stage;
    bool existing;
    std::vector<std::string> coding;
    std::string from, until;  // "" for until: the last line of the listing
    int signal;
    Held held;
  } rows[] = {
      {"checksum of the old file", true, {}, " CRC old...\n", " CRC patch...\n", SIGINT, Any},
      {"block stream", true, {}, "\r 10%", " 100%\n", SIGTERM, Any},
      {"block stream, MODE 1", true, {"MODE", "1"}, "\r 50%", " 100%\n", SIGHUP, Any},
      {"optimiser pass", true, {"AUTO"}, " Pass 2 of 4\n", " Pass 3 of 4\n", SIGHUP, Any},
      // From the last progress figure of the last pass to the line behind the
      // copy: the end of that pass, the choice and the copy of the kept stream.
      {"copy of the kept stream", true, {"AUTO"}, "", " 100%\n", SIGINT, Any},
      {"entry header and checksums", true, {"MODE", "2"}, " CRC new...\n", " CRC total...\n", SIGTERM, Tail},
      {"header rewritten, listing", true, {}, kTotal, "", SIGINT, Whole},
      {"new patch file, block stream", false, {"MODE", "4"}, "\r 30%", " 100%\n", SIGINT, Any},
      {"new patch file, header rewritten", false, {}, kTotal, "", SIGTERM, Whole},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args{"old", "new", "p.pch"};
    args.insert(args.end(), row.coding.begin(), row.coding.end());
    Reset(row.existing);
    const std::string transcript = Delta(args).out;
    const Bytes complete = ReadFile(dir / "p.pch");
    Reset(row.existing);

    // Without `until`: the flush behind the listing, just before "Finished.".
    const size_t until = row.until.empty() ? transcript.rfind("Finished.")
                                           : EndOf(transcript, row.until, row.from.empty() ? 0 : transcript.find(row.from));
    // Without `from`: the last progress figure ("\r 99%") before the end.
    const size_t from = row.from.empty() ? transcript.rfind("\r", transcript.rfind("\r\x1b[K 100%") - 1) + 5
                                         : EndOf(transcript, row.from);
    auto run = lumtest::Hold(LUMDELTA_PATH, args, dir.path(), from, until);
    const Bytes held = ReadFile(dir / "p.pch");
    if (row.held == Whole) {
      EXPECT_TRUE(held == complete) << row.stage;
    }
    if (row.held == Tail) {
      EXPECT_EQ(held.size(), complete.size()) << row.stage;
      EXPECT_EQ(held.substr(0, 12), base.substr(0, 12)) << row.stage;
    }
    run->Signal(row.signal);
    auto r = run->Finish();
    EXPECT_EQ(r.status, 15) << row.stage << "\n" << r.out;
    EXPECT_EQ(r.out.substr(0, from), transcript.substr(0, from)) << row.stage;
    const std::string ending = kInterrupted + (row.existing ? "" : kDeleted);
    EXPECT_TRUE(r.out.size() >= ending.size() && r.out.substr(r.out.size() - ending.size()) == ending)
        << row.stage << "\n" << r.out;
    ExpectNothingLost(row.existing, row.stage);
  }
}

// A reader that goes away: the next write to standard output fails, and the
// run fails as after any failed write. The run is held at a write that has
// to fail once the reader is gone.
TEST_F(Interruptions, LumDeltaPipeClosedEarly) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string from, until;
  } rows[] = {
      {"progress", {"old", "new", "p.pch"}, "\r 10%", " 100%\n"},
      // One line per block, unflushed: the program finds out when its full
      // output buffer is written, and stops once the block stream is done.
      {"verbose", {"old", "new", "p.pch", "MODE", "3", "VERBOSE"}, " CRC patch...\n", " data: "},
  };
  for (const auto& row : rows) {
    Reset(true);
    const std::string transcript = Delta(row.args).out;
    Reset(true);
    const size_t from = EndOf(transcript, row.from);
    auto run = lumtest::Hold(LUMDELTA_PATH, row.args, dir.path(), from, EndOf(transcript, row.until, from));
    run->CloseOutput();
    EXPECT_EQ(run->Finish().status, 15) << row.name;
    ExpectNothingLost(true, row.name);
  }
}

// File-size limits with SIGXFSZ at its default action: the program must not
// be killed by it. The limit holds for the temporary files of AUTO too.
TEST_F(Interruptions, LumDeltaFileSizeLimit) {
  const struct {
    const char* name;
    bool existing;
    std::vector<std::string> coding;
    unsigned long long limit;
    std::string message;
  } rows[] = {
      {"block stream", true, {}, base.size() + 24 + 5000, "\nError while closing p.pch.\n\n"},
      {"AUTO", true, {"AUTO"}, base.size() + 24 + 3000, ""},
      {"new patch file", false, {"MODE", "1"}, 6, "\nError while writing.\n\n" + kDeleted},
  };
  for (const auto& row : rows) {
    Reset(row.existing);
    std::vector<std::string> args{"old", "new", "p.pch"};
    args.insert(args.end(), row.coding.begin(), row.coding.end());
    lumtest::StartOptions options;
    options.filelimit = row.limit;
    lumtest::Running run(LUMDELTA_PATH, args, dir.path(), options);
    auto r = run.Finish();
    EXPECT_EQ(r.status, 15) << row.name << "\n" << r.out;
    if (!row.message.empty()) {
      EXPECT_NE(r.out.find(row.message), std::string::npos) << row.name << "\n" << r.out;
    }
    ExpectNothingLost(row.existing, row.name);
  }
}

// What no handler sees. A run killed at a random moment leaves the patch file
// as it was, or with a tail behind its entries that lumfix reads past and the
// next lumdelta run cuts off, or with the new entry complete. The new file
// takes turns of new bytes and bytes of the old file, so that its block
// stream reaches the disk piece by piece while the run goes on; the moments
// are spread over a whole run, one in each of four stretches.
TEST_F(Interruptions, LumDeltaKilledAtRandomMoments) {
  Bytes grown;
  for (uint32_t k = 0; k < 24; k++) grown += lumtest::Noise(16384, 100 + k) + old.substr(k * 3000, 16384);
  WriteFile(dir / "grown", grown);
  const std::vector<std::vector<std::string>> codings = {{}, {"MODE", "1"}, {"AUTO"}};
  // Temporary files of AUTO have no name to leave behind, even now.
  ASSERT_EQ(mkdir((dir / "tmp").c_str(), 0700), 0);
  lumtest::StartOptions options;
  options.env = {"TMPDIR=" + (dir / "tmp")};
  const uint32_t seed = 20261216;
  std::mt19937 rng(seed);
  for (const auto& coding : codings) {
    std::vector<std::string> args{"old", "grown", "p.pch"};
    args.insert(args.end(), coding.begin(), coding.end());
    // How long a whole run takes here (native, sanitizer or emulator).
    Reset(true);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Delta(args).status, 0);
    const double whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int stretches = 4;
    for (int k = 0; k < stretches; k++) {
      const double delay = whole * (k + std::uniform_real_distribution<double>(0, 1)(rng)) / stretches;
      const std::string context = "seed " + std::to_string(seed) + ", " + (coding.empty() ? "quick" : coding[0]) +
                                  ", case " + std::to_string(k) + ", killed after " + std::to_string(delay) + " s";
      Reset(true);
      lumtest::Running run(LUMDELTA_PATH, args, dir.path(), options);
      usleep(useconds_t(delay * 1e6));
      run.Signal(SIGKILL);
      const int status = run.Finish().status;
      EXPECT_TRUE(status == 128 + SIGKILL || status == 0) << context;
      EXPECT_EQ(rmdir((dir / "tmp").c_str()), 0) << context << ": temporary files left behind";
      mkdir((dir / "tmp").c_str(), 0700);
      ExpectEarlierEntriesApply(context);
      auto r = Delta(args);
      // 5: the killed run had completed its entry.
      EXPECT_TRUE(r.status == 0 || r.status == 5) << context << "\n" << r.out;
      ExpectApplies("old", grown, context);
      ExpectEarlierEntriesApply(context + ", after the next run");
    }
  }
}

// The states an interrupted append leaves, made exactly: the file before the
// run, with the first k bytes of what the run appended behind it (the header
// is rewritten last, so it is still the old one).
TEST_F(Interruptions, TailOfAnInterruptedAppend) {
  ASSERT_EQ(Delta({"old", "new", "p.pch", "MODE", "1"}).status, 0);
  const Bytes complete = ReadFile(dir / "p.pch");
  const size_t appended = complete.size() - base.size();
  for (size_t k : {size_t(1), size_t(4), size_t(24), size_t(25), appended / 2, appended - 1}) {
    const std::string context = "tail of " + std::to_string(k) + " bytes";
    const Bytes tail = complete.substr(base.size(), k);
    WriteFile(dir / "p.pch", base + tail);
    ExpectEarlierEntriesApply(context);
    // The run's own old file matches no entry in front of the tail.
    auto r = Fix({"old", "p.pch", "out"});
    EXPECT_EQ(r.status, 15) << context;
    EXPECT_EQ(r.out, "No matching patches.\n") << context;

    r = Delta({"old", "new", "p.pch", "MODE", "1"});
    EXPECT_EQ(r.status, 0) << context << "\n" << r.out;
    EXPECT_NE(r.out.find(" Removed " + std::to_string(k) + " bytes left behind by an interrupted run.\n"),
              std::string::npos)
        << context << "\n" << r.out;
    EXPECT_EQ(ReadFile(dir / "p.pch"), complete) << context;
  }

  // A new patch file is a valid one without entries until its header is
  // written; interrupted, it takes the next run's entry.
  remove((dir / "p.pch").c_str());
  ASSERT_EQ(Delta({"old", "new", "p.pch"}).status, 0);
  const Bytes created = ReadFile(dir / "p.pch");
  WriteFile(dir / "p.pch", Bytes("LDX2", 4) + Bytes(8, '\0') + created.substr(12, 100));
  auto r = Delta({"old", "new", "p.pch"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("contains patches for 0 file - appending new data.\n Removed 100 bytes"), std::string::npos)
      << r.out;
  ExpectApplies("old", neu, "new patch file");

  // Bytes behind the chain that the stored checksum does not end with are
  // damage, not an interrupted append: both programs refuse the file.
  Bytes damaged = base + complete.substr(base.size(), 30);
  damaged[damaged.size() - 31] ^= 1;  // last byte of the last whole entry
  WriteFile(dir / "p.pch", damaged);
  r = Fix({"e1", "p.pch", "out"});
  EXPECT_EQ(r.status, 15);
  EXPECT_EQ(r.out, "Corrupt patchfile p.pch (CRC error)\n\n");
  r = Delta({"old", "new", "p.pch"});
  EXPECT_EQ(r.status, 15);
  EXPECT_NE(r.out.find("Bad patchfile (CRC error).\n"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(dir / "p.pch"), damaged);
}

// A chain that ends before the end of the file while the total checksum holds
// over every byte is no interrupted append, even when the checksum also
// matches the bytes up to the chain's end: its entry copies from behind the
// chain. lumfix applies it; lumdelta refuses it as any chain that does not end
// at the end of the file, and cuts nothing off.
TEST(InterruptedAppendRule, BytesTheTotalChecksumCoversAreNoRemains) {
  lumtest::TempDir dir;
  const Bytes old = "the old file", payload = lumtest::Noise(3000, 41);
  // One entry whose only block copies the bytes behind the chain (built again
  // until the chain's end, where the copy starts, stays put).
  Bytes chain;
  for (uint32_t chainend = 0; chain.empty() || chain.size() != chainend;) {
    if (!chain.empty()) chainend = uint32_t(chain.size());
    const lumtest::Block copy = lumtest::Match(uint32_t(old.size()) + chainend, uint32_t(payload.size()));
    chain = lumtest::BuildPatchFile({lumtest::MakeEntry(old, payload, 1, {copy})});
  }
  Bytes forged = chain + payload;
  forged += lumtest::CrcForcingBytes(forged.substr(8), lumtest::Crc(chain.substr(8)));
  ASSERT_EQ(lumtest::Crc(forged.substr(8)), lumtest::Crc(chain.substr(8)));
  WriteFile(dir / "old", old);
  WriteFile(dir / "p.pch", forged);
  WriteFile(dir / "old2", lumtest::Noise(5000, 42));
  WriteFile(dir / "new2", lumtest::Noise(5000, 43));

  auto r = lumtest::RunProgram(LUMFIX_PATH, {"old", "p.pch", "out", "QUIET"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(ReadFile(dir / "out") == payload);

  r = lumtest::RunProgram(LUMDELTA_PATH, {"old2", "new2", "p.pch"}, dir.path());
  EXPECT_EQ(r.status, 15) << r.out;
  EXPECT_NE(r.out.find("Bad patchfile (unexpected end of file)\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Removed"), std::string::npos) << r.out;
  EXPECT_TRUE(ReadFile(dir / "p.pch") == forged);
}

// lumfix: a chain of three versions, applied with RECURSIVE into "new".
class LumFixInterruptions : public ::testing::Test {
 protected:
  lumtest::TempDir dir;
  const Bytes v1 = lumtest::Noise(300000, 21), v2 = lumtest::Revise(v1, 300, 22), v3 = lumtest::Revise(v2, 300, 23),
              v4 = lumtest::Revise(v3, 300, 24);
  Bytes patch;

  void SetUp() override {
    WriteFile(dir / "v1", v1);
    WriteFile(dir / "v2", v2);
    WriteFile(dir / "v3", v3);
    WriteFile(dir / "v4", v4);
    for (const char* step : {"v1 v2", "v2 v3", "v3 v4"}) {
      const std::string a(step, 2), b(step + 3, 2);
      ASSERT_EQ(lumtest::RunProgram(LUMDELTA_PATH, {a, b, "p.pch", "MODE", "1"}, dir.path()).status, 0);
    }
    patch = ReadFile(dir / "p.pch");
    ASSERT_EQ(mkdir((dir / "tmp").c_str(), 0700), 0);
  }

  // Nothing of the run is left: no new file, no temporary file, and the patch
  // file untouched.
  void ExpectNothingLeft(const std::string& context) {
    EXPECT_FALSE(FileExists(dir / "new")) << context;
    EXPECT_EQ(rmdir((dir / "tmp").c_str()), 0) << context << ": temporary files left behind";
    EXPECT_EQ(mkdir((dir / "tmp").c_str(), 0700), 0);
    EXPECT_EQ(ReadFile(dir / "p.pch"), patch) << context;
  }
};

TEST_F(LumFixInterruptions, EveryPassAndTheEnd) {
  const std::vector<std::string> args{"v1", "p.pch", "new", "RECURSIVE", "NOVERSION"};
  const std::vector<std::string> env{"TMPDIR=" + (dir / "tmp")};
  const std::string transcript = lumtest::RunProgram(LUMFIX_PATH, args, dir.path(), env).out;
  ASSERT_EQ(ReadFile(dir / "new"), v4);
  remove((dir / "new").c_str());
  const std::string pass2 = "(pass 2)... ", pass3 = "(pass 3)... ";
  const struct {
    const char* stage;
    bool first;
    size_t from, until;
    int signal;
  } rows[] = {
      {"pass 1", true, EndOf(transcript, "patches... "), EndOf(transcript, pass2), SIGINT},
      {"pass 2", false, EndOf(transcript, pass2), EndOf(transcript, pass3), SIGTERM},
      {"pass 3 and the end", false, EndOf(transcript, pass3), transcript.size(), SIGHUP},
  };
  for (const auto& row : rows) {
    lumtest::StartOptions options;
    options.env = env;
    auto run = lumtest::Hold(LUMFIX_PATH, args, dir.path(), row.from, row.until, options);
    run->Signal(row.signal);
    auto r = run->Finish();
    EXPECT_EQ(r.status, 15) << row.stage;
    EXPECT_EQ(r.out.substr(0, row.from), transcript.substr(0, row.from)) << row.stage;
    // In pass 1 the signal may come before the new file is opened.
    const std::string ending = row.first ? "\nInterrupted.\n" : "\nInterrupted.\nFile new deleted.\n";
    const size_t at = r.out.rfind(ending);
    EXPECT_TRUE(at != std::string::npos && (at + ending.size() == r.out.size() || row.first)) << row.stage << "\n"
                                                                                                << r.out;
    ExpectNothingLeft(row.stage);
  }
}

TEST_F(LumFixInterruptions, PipeClosedEarlyAndFileSizeLimit) {
  {
    // Held at the second pass's status line, which cannot be written once the
    // reader is gone.
    const std::vector<std::string> args{"v1", "p.pch", "new", "RECURSIVE"};
    lumtest::StartOptions options;
    options.env = {"TMPDIR=" + (dir / "tmp")};
    const std::string t = lumtest::RunProgram(LUMFIX_PATH, args, dir.path(), options.env).out;
    remove((dir / "new").c_str());
    auto run = lumtest::Hold(LUMFIX_PATH, args, dir.path(), EndOf(t, "... "), EndOf(t, "(pass 2)"), options);
    run->CloseOutput();
    EXPECT_EQ(run->Finish().status, 15);
    ExpectNothingLeft("pipe closed early");
  }
  {
    lumtest::StartOptions options;
    options.filelimit = 100000;
    lumtest::Running run(LUMFIX_PATH, {"v1", "p.pch", "new", "NOVERSION"}, dir.path(), options);
    auto r = run.Finish();
    EXPECT_EQ(r.status, 15);
    EXPECT_EQ(r.out, "\x1b[K Applying patches... Error while writing new\n\nFile new deleted.\n");
    ExpectNothingLeft("file-size limit");
  }
}

}  // namespace
