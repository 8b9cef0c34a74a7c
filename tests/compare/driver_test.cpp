// The driver run in-process, for what only failing allocations show: the
// "Not enough memory" ends, and what a MODE 3 run says when memory is short
// for the lists it would build.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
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

TEST_F(Driver, Mode3SaysWhatListsTheMemoryWouldGive) {
  const std::string old = "The quick brown fox jumps over the lazy dog; pack my box with five dozen jugs.";
  lumtest::WriteFile("old", old);
  lumtest::WriteFile("new", old.substr(0, 40) + "!!" + old.substr(40));
  // MODE 3 builds neither an index nor lists; after the two images it asks
  // for what its lists would take, in their order: 3 the 256 heads, 4 the
  // nodes, 5 the second-level heads. Whatever it is refused, it says what the
  // lists would say, and its window finds the same blocks.
  const std::string nolists = "Not enough memory for lists - using mode 3 and linear search.\n";
  const std::string bytelists = "Not enough memory for second level lists - using simple list search.\n";
  const struct {
    int failing;
    bool sorting;        // the "Sorting" line of lists that were built
    std::string notice;  // what follows it, or stands first without it
  } cases[] = {{3, false, nolists}, {4, false, nolists}, {5, true, bytelists}, {6, true, ""}};
  for (const auto& c : cases) {
    remove("p.pch");
    auto [status, out] = LumDelta({"old", "new", "p.pch", "MODE", "3", "VERBOSE"}, {c.failing});
    EXPECT_EQ(status, 0) << c.failing << ": " << out;
    const std::string sorting = "Sorting old...\n\x1b[1A\x1b[K\x1b[1A\n";
    EXPECT_EQ(out.rfind((c.sorting ? sorting : "") + c.notice + "Working on old\n", 0), 0u) << c.failing << ": " << out;
    EXPECT_NE(out.find("      40 data:         2 bytes\n      42 match:       38 bytes from position       40 in old\n"),
              std::string::npos)
        << out;
  }
}

}  // namespace

namespace {

// A run whose index must fit a budget too small for the full form builds the
// compact one, and makes the same entry and prints the same lines, for every
// coding that searches, on a first entry and on one that copies out of the
// patch file.
// MODE 3 builds the index over the old file only once its walks through the
// window's region have run long enough, and asks the walks that run long of
// it from then on: built at once, in either form, or never, the entries and
// the lines printed are the same. Old data that repeats itself in short
// periods and long runs makes the walks long.
TEST_F(Driver, Mode3EntriesAreTheSameWhenItBuildsItsIndexLate) {
  std::mt19937 rng(23);
  std::string old;
  while (old.size() < 200000) {
    switch (rng() % 4) {
      case 0: for (int k = 0, n = 200 + rng() % 3000; k < n; k++) old += "ab"[k % 2]; break;
      case 1: for (int k = 0, n = 200 + rng() % 3000; k < n; k++) old += "\x01\0\0\0"[k % 4]; break;
      case 2: old += std::string(100 + rng() % 500, char(rng() % 2)); break;
      default: for (int k = 0, n = 50 + rng() % 300; k < n; k++) old += char(rng());
    }
  }
  std::string neu = old;
  for (int k = 0; k < 300; k++) neu.replace(rng() % neu.size(), rng() % 40, std::string(rng() % 60, char(rng() % 4)));
  lumtest::WriteFile("old", old);
  lumtest::WriteFile("new", neu);
  lumdelta::Tuning never, atonce, compact;
  never.lateindexwork = INT64_MAX;
  atonce.regionlimit = compact.regionlimit = 16;
  atonce.lateindexwork = compact.lateindexwork = 1;
  compact.memorybudget = 1;
  for (const auto& coding : std::vector<std::vector<std::string>>{{"MODE", "3"}, {"MODE", "3", "VARY", "-3"}}) {
    std::vector<std::string> args{"old", "new", "p.pch"};
    args.insert(args.end(), coding.begin(), coding.end());
    std::string outputs[4], patches[4];
    const lumdelta::Tuning tunings[] = {lumdelta::Tuning{}, never, atonce, compact};
    for (int k = 0; k < 4; k++) {
      remove("p.pch");
      auto [status, out] = Make(args, tunings[k]);
      EXPECT_EQ(status, 0) << out;
      outputs[k] = out;
      patches[k] = lumtest::ReadFile("p.pch");
    }
    for (int k = 1; k < 4; k++) {
      EXPECT_EQ(outputs[k], outputs[0]) << coding.back() << ", tuning " << k;
      EXPECT_TRUE(patches[k] == patches[0]) << coding.back() << ", tuning " << k << ": the patch files differ";
    }
  }
}

TEST_F(Driver, CompactIndexMakesTheSameEntries) {
  std::mt19937 rng(17);
  std::string old;
  while (old.size() < 60000) {
    // Long repeats, so that common prefixes run past what the compact form's
    // bytes hold.
    if (rng() % 4 == 0)
      old += std::string(300 + rng() % 2000, char(rng() % 3));
    else
      old += char(rng() % 16);
  }
  std::string neu = old;
  for (int k = 0; k < 40; k++) neu.replace(rng() % neu.size(), rng() % 50, std::string(rng() % 80, char(rng())));
  lumtest::WriteFile("old", old);
  lumtest::WriteFile("new", neu);
  lumtest::WriteFile("old2", neu.substr(5000) + old.substr(0, 3000));
  lumdelta::Tuning compact;
  compact.memorybudget = 1;
  for (const auto& coding : std::vector<std::vector<std::string>>{
           {"MODE", "1"}, {"MODE", "2"}, {"MODE", "3"}, {"MODE", "4", "VARY", "-2"}, {"AUTO", "DEEP", "VERBOSE"}}) {
    std::vector<std::string> first{"old", "new", "p.pch"}, second{"old2", "new", "p.pch"};
    first.insert(first.end(), coding.begin(), coding.end());
    second.insert(second.end(), coding.begin(), coding.end());
    std::string outputs[2], patches[2];
    for (int form = 0; form < 2; form++) {
      remove("p.pch");
      const lumdelta::Tuning tuning = form == 0 ? lumdelta::Tuning{} : compact;
      auto [status1, out1] = Make(first, tuning);
      auto [status2, out2] = Make(second, tuning);
      EXPECT_EQ(status1, 0) << out1;
      EXPECT_EQ(status2, 0) << out2;
      outputs[form] = out1 + out2;
      patches[form] = lumtest::ReadFile("p.pch");
    }
    EXPECT_EQ(outputs[1], outputs[0]) << coding[0] << " " << coding[1];
    EXPECT_TRUE(patches[1] == patches[0]) << coding[0] << " " << coding[1] << ": the patch files differ";
  }
}

}  // namespace
