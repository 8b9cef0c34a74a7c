// The table of runs that the interruption handlers walk (signals.h). Runs are
// registered only once a process has installed its handlers, so this test
// installs one of its own (which a signal would end the process with) and
// plays the handler's walk itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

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

}  // namespace
