// Shared by the tests of interrupted and concurrent runs: a patch file that
// already holds two entries, a larger file pair to append, and runs of the
// built programs held at a chosen status line.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "patchwriter.h"
#include "process.h"
#include "runprogram.h"
#include "tempdir.h"

namespace lumtest {

using Bytes = std::string;

// The next version of `old`: a few bytes changed every `step` bytes and a new
// block in the middle, so that an encoder has work all the way through.
inline Bytes Revise(const Bytes& old, size_t step, uint32_t seed) {
  Bytes out = old;
  const Bytes noise = Noise(out.size() / step * 3 + 3, seed);
  for (size_t at = step / 2, k = 0; at + 3 <= out.size(); at += step, k += 3) out.replace(at, 3, noise, k, 3);
  out.insert(out.size() / 2, Noise(4000, seed + 1));
  return out;
}

// End of the first `text` at or after `from` in `transcript`.
inline size_t EndOf(const std::string& transcript, const std::string& text, size_t from = 0) {
  const size_t at = transcript.find(text, from);
  EXPECT_NE(at, std::string::npos) << "no \"" << text << "\" in the transcript:\n" << transcript;
  return at == std::string::npos ? transcript.size() : at + text.size();
}

// Starts a run that cannot get past the flush that writes its output byte
// `until` - 1, and returns once it has written its first `from` bytes: from
// then on it is between the two. Both are offsets in the transcript of the
// same run uninterrupted.
inline std::unique_ptr<Running> Hold(const std::string& program, const std::vector<std::string>& args,
                                     const std::string& dir, size_t from, size_t until,
                                     const StartOptions& options = {}) {
  StartOptions held = options;
  held.room = long(until) - 1;
  auto run = std::make_unique<Running>(program, args, dir, held);
  EXPECT_TRUE(run->WaitForWritten(long(from))) << "the run never wrote " << from << " bytes";
  return run;
}

class PatchFiles : public ::testing::Test {
 protected:
  TempDir dir;
  // Two small entries already in the patch file, and the pair appended.
  const Bytes e1 = "first old version\n", f1 = "first new version, somewhat longer\n";
  const Bytes e2 = Noise(3000, 7), f2 = Revise(e2, 500, 8);
  const Bytes old = Noise(200000, 11), neu = Revise(old, 400, 12);
  Bytes base;  // the patch file with entries e1 -> f1 and e2 -> f2

  void SetUp() override {
    for (const auto& [name, bytes] : std::vector<std::pair<const char*, const Bytes*>>{
             {"e1", &e1}, {"f1", &f1}, {"e2", &e2}, {"f2", &f2}, {"old", &old}, {"new", &neu}})
      WriteFile(dir / name, *bytes);
    ASSERT_EQ(Delta({"e1", "f1", "p.pch"}).status, 0);
    ASSERT_EQ(Delta({"e2", "f2", "p.pch", "MODE", "1"}).status, 0);
    base = ReadFile(dir / "p.pch");
  }

  RunResult Delta(const std::vector<std::string>& args) { return RunProgram(LUMDELTA_PATH, args, dir.path()); }
  RunResult Fix(const std::vector<std::string>& args) { return RunProgram(LUMFIX_PATH, args, dir.path()); }

  // lumfix rebuilds `expected` from `from` and the patch file.
  void ExpectApplies(const std::string& from, const Bytes& expected, const std::string& context) {
    auto r = Fix({from, "p.pch", "out", "QUIET"});
    EXPECT_EQ(r.status, 0) << context << ": " << from << "\n" << r.out;
    if (r.status == 0) {
      EXPECT_EQ(ReadFile(dir / "out"), expected) << context << ": " << from;
    }
  }

  void ExpectEarlierEntriesApply(const std::string& context) {
    ExpectApplies("e1", f1, context);
    ExpectApplies("e2", f2, context);
  }

  // The next run appends old -> new, and every entry applies afterwards.
  void ExpectNextRunSucceeds(const std::string& context) {
    auto r = Delta({"old", "new", "p.pch"});
    EXPECT_EQ(r.status, 0) << context << "\n" << r.out;
    ExpectApplies("old", neu, context);
  }
};

}  // namespace lumtest
