// The table of runs that the interruption handlers walk (signals.h). Runs are
// registered only once a process has installed its handlers, so this test
// installs one of its own (which a signal would end the process with) and
// plays the handler's walk itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "signals.h"

namespace {

struct Probe {
  std::atomic<bool> touched{false};  // a walk has acted on it
};

class RunTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lum::CatchInterruptions([](int) { _exit(15); });
    ASSERT_TRUE(lum::InterruptionsCaught());
  }
};

// A walk that found a run before it left the table may still act on it: the
// run's Unregister returns only once that walk is over, so its cleanup never
// closes what the handler is using.
TEST_F(RunTableTest, UnregisterWaitsForAWalkThatSawTheRun) {
  lum::RunTable<Probe> table;
  Probe run;
  table.Register(run);
  std::atomic<bool> seen{false}, release{false};
  std::thread walker([&] {
    table.ForEach([&](Probe& found) {
      seen = true;
      while (!release) std::this_thread::yield();
      found.touched = true;
    });
  });
  while (!seen) std::this_thread::yield();
  bool touchedwhenout = false;
  std::thread cleanup([&] {
    table.Unregister(run);
    touchedwhenout = run.touched;
  });
  release = true;
  walker.join();
  cleanup.join();
  EXPECT_TRUE(touchedwhenout);
  int found = 0;
  table.ForEach([&](Probe&) { found++; });
  EXPECT_EQ(found, 0);
}

// Runs registered from threads at once, far more than one chunk of slots
// holds: the handler's walk finds each exactly once, and none once they have
// left. Then the same again, in the slots the first round left free.
TEST_F(RunTableTest, HoldsAnyNumberOfRuns) {
  static lum::RunTable<Probe> table;  // chunks are never freed: the table lives as long as the process
  constexpr int Threads = 6, Each = 50;
  std::vector<Probe> runs(Threads * Each);
  for (int round = 0; round < 2; round++) {
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; t++)
      threads.emplace_back([&, t] {
        for (int k = 0; k < Each; k++) table.Register(runs[size_t(t * Each + k)]);
      });
    for (std::thread& t : threads) t.join();
    std::multiset<const Probe*> seen;
    table.ForEach([&](Probe& run) { seen.insert(&run); });
    EXPECT_EQ(seen.size(), runs.size()) << "round " << round;
    for (const Probe& run : runs) EXPECT_EQ(seen.count(&run), 1u) << "round " << round;

    for (Probe& run : runs) table.Unregister(run);
    int left = 0;
    table.ForEach([&](Probe&) { left++; });
    EXPECT_EQ(left, 0) << "round " << round;
  }
}

}  // namespace
