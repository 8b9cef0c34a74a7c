// AUTO and AUTO DEEP with their passes side by side: whatever the number of
// threads, the patch file and standard output are byte for byte those of the
// passes one after another, early stops and ties included.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "frame.h"
#include "state_fixture.h"
#include "tempdir.h"

namespace {

class Parallel : public lumtest::CompareInDirectory {
 protected:
  struct Outcome {
    int status;
    std::string out;
    std::string patch;
  };

  // One lumdelta run in-process with `threads` passes side by side, on a
  // fresh patch file or on a copy of `existing`.
  Outcome Delta(std::vector<std::string> args, int threads, const std::string& existing = "") {
    remove("p.pch");
    if (!existing.empty()) lumtest::WriteFile("p.pch", existing);
    lumdelta::Tuning tuning;
    tuning.passthreads = threads;
    auto [status, out] = Make(args, tuning);
    return Outcome{status, out, lumtest::ReadFile("p.pch")};
  }

  // The same run with 1, 2, 3 and 12 threads gives the same outcome.
  void ExpectSameForEveryThreadCount(const std::vector<std::string>& args, const std::string& existing = "") {
    const Outcome one = Delta(args, 1, existing);
    ASSERT_EQ(one.status, 0) << one.out;
    for (int threads : {2, 3, 12}) {
      const Outcome many = Delta(args, threads, existing);
      EXPECT_EQ(many.status, one.status) << threads;
      EXPECT_EQ(many.out, one.out) << threads;
      EXPECT_TRUE(many.patch == one.patch) << threads << " threads: the patch files differ";
    }
  }
};

std::string Noise(std::mt19937& rng, size_t n) {
  std::string s(n, 0);
  for (auto& c : s) c = char(rng() % 7 == 0 ? 0 : rng());
  return s;
}

TEST_F(Parallel, SameResultAndOutputForEveryThreadCount) {
  std::mt19937 rng(2026);
  for (int round = 0; round < 4; round++) {
    const std::string old = Noise(rng, 3000 + rng() % 20000);
    std::string neu = old;
    for (int k = 0; k < 12; k++) {
      const size_t at = rng() % neu.size();
      neu.replace(at, rng() % 40, Noise(rng, rng() % 60));
    }
    lumtest::WriteFile("old", old);
    lumtest::WriteFile("new", neu);
    for (const auto& coding : std::vector<std::vector<std::string>>{
             {"AUTO"}, {"AUTO", "DEEP"}, {"AUTO", "VERBOSE"}, {"AUTO", "DEEP", "VERBOSE"}})
      {
        std::vector<std::string> args{"old", "new", "p.pch"};
        args.insert(args.end(), coding.begin(), coding.end());
        ExpectSameForEveryThreadCount(args);
      }
    // A second entry, whose passes also copy out of the patch file.
    lumtest::WriteFile("old2", neu.substr(100) + Noise(rng, 500));
    const Outcome first = Delta({"old", "new", "p.pch", "AUTO"}, 1);
    ASSERT_EQ(first.status, 0);
    ExpectSameForEveryThreadCount({"old2", "new", "p.pch", "AUTO", "DEEP", "VERBOSE"}, first.patch);
  }
}

// Identical files stop after the first pass; an empty new file gives passes
// of equal size, of which the first is kept.
TEST_F(Parallel, EarlyStopsAndTies) {
  std::mt19937 rng(7);
  const std::string old = Noise(rng, 5000);
  lumtest::WriteFile("old", old);
  for (const std::string& neu : {old, old.substr(1000) + old.substr(0, 1000), std::string(), std::string("x")}) {
    lumtest::WriteFile("new", neu);
    ExpectSameForEveryThreadCount({"old", "new", "p.pch", "AUTO", "DEEP", "VERBOSE"});
    ExpectSameForEveryThreadCount({"old", "new", "p.pch", "AUTO", "VERBOSE"});
  }
  const Outcome identical = Delta({"old", "old", "p.pch", "AUTO", "DEEP", "VERBOSE"}, 12);
  ASSERT_EQ(identical.status, 0);
  EXPECT_NE(identical.out.find("Oldfile and newfile are identical."), std::string::npos);
  EXPECT_EQ(identical.out.find("Pass  2 of 12"), std::string::npos);
}

}  // namespace
