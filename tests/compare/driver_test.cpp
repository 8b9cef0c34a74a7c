// The driver run in-process, for what only failing allocations show: the
// "Not enough memory" ends, and a MODE 3 run that falls back to the scan when
// the old file gets no lists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "frame.h"
#include "seams.h"
#include "state_fixture.h"
#include "tempdir.h"

namespace {

class Driver : public lumtest::CompareInDirectory {
 protected:
  // `failing` lists the numbers of the allocations that fail (counted from 1).
  std::pair<int, std::string> LumDelta(std::vector<std::string> args, std::vector<int> failing) {
    lum::seams.alloccount = 0;
    lum::seams.failingallocations = 0;
    for (int n : failing) lum::seams.failingallocations |= uint64_t(1) << (n - 1);
    auto result = Make(args);
    lum::seams.failingallocations = 0;
    return result;
  }
};

// Allocation order of a quick run: 1 old image, 2 new image, then the working
// buffer.
TEST_F(Driver, MemoryShortagesEndTheRun) {
  lumtest::WriteFile("old", "old file contents");
  lumtest::WriteFile("new", "new file contents");
  for (int failing : {1, 2}) {
    auto [status, out] = LumDelta({"old", "new", "p.pch"}, {failing});
    EXPECT_EQ(status, 15) << failing;
    EXPECT_EQ(out, "Not enough memory\n") << failing;
  }
  // No working buffer at all: the last attempt is 12 bytes.
  lum::seams.alloclimit = 11;
  auto [status, out] = LumDelta({"old", "new", "p.pch"}, {});
  lum::seams.alloclimit = SIZE_MAX;
  EXPECT_EQ(status, 15);
  EXPECT_EQ(out, "Not enough memory\n");
}

TEST_F(Driver, Mode3WithoutListsScansAndSucceeds) {
  const std::string old = "The quick brown fox jumps over the lazy dog; pack my box with five dozen jugs.";
  lumtest::WriteFile("old", old);
  lumtest::WriteFile("new", old.substr(0, 40) + "!!" + old.substr(40));
  // Allocations 3 to 5 are the search index's text, suffix array and buckets;
  // with the first of them refused the index is given up, and allocation 6 is
  // the old file's 256 heads.
  auto [status, out] = LumDelta({"old", "new", "p.pch", "MODE", "3", "VERBOSE"}, {3, 6});
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.rfind("Not enough memory for lists - using mode 3 and linear search.\nWorking on old\n", 0), 0u)
      << out;
  EXPECT_NE(out.find("      40 data:         2 bytes\n      42 match:       38 bytes from position       40 in old\n"),
            std::string::npos)
      << out;
}

}  // namespace
