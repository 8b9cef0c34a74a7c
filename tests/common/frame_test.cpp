#include "frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "seams.h"

namespace {

TEST(Stricmp, LowersOnlyAsciiLetters) {
  EXPECT_EQ(lum::stricmp("MODE", "mode"), 0);
  EXPECT_EQ(lum::stricmp("MoDe", "mode"), 0);
  EXPECT_NE(lum::stricmp("MODES", "mode"), 0);
  EXPECT_NE(lum::stricmp("MOD", "mode"), 0);
  EXPECT_LT(lum::stricmp("a", "b"), 0);
  EXPECT_LT(lum::stricmp("[", "A"), 0);  // 'A' is lowered to 0x61, above '[' (0x5b)
  EXPECT_NE(lum::stricmp("\xc4", "\xe4"), 0);  // bytes above 0x7f compare as they are
  EXPECT_GT(lum::stricmp("\xe4", "a"), 0);
}

// Runs SearchArg the way a driver does: keywords first, then three positionals.
struct Matched {
  std::vector<int> keywords;
  int positional[3];
};

Matched Match(std::vector<std::string> args, const std::vector<const char*>& keywords) {
  args.insert(args.begin(), "prog");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  int argc = int(argv.size());
  EXPECT_TRUE(lum::AllocateClimask(argc));
  Matched m{};
  for (const char* k : keywords) m.keywords.push_back(lum::SearchArg(k, argc, argv.data()));
  for (int& p : m.positional) p = lum::SearchArg(nullptr, argc, argv.data());
  lum::ReleaseFrame();
  return m;
}

TEST(SearchArg, KeywordsAnywhereInAnyCase) {
  Matched m = Match({"old", "AUTO", "new", "patch", "VeRbOsE"}, {"auto", "verbose"});
  EXPECT_EQ(m.keywords, (std::vector<int>{2, 5}));
  EXPECT_EQ(m.positional[0], 1);
  EXPECT_EQ(m.positional[1], 3);
  EXPECT_EQ(m.positional[2], 4);
}

TEST(SearchArg, WholeArgumentsOnly) {
  Matched m = Match({"MODES", "b", "c"}, {"mode"});
  EXPECT_EQ(m.keywords[0], 0);
  EXPECT_EQ(m.positional[0], 1);
}

TEST(SearchArg, FourthPositionalIsLeftOver) {
  Matched m = Match({"a", "b", "c", "d"}, {});
  EXPECT_EQ(m.positional[0], 1);
  EXPECT_EQ(m.positional[2], 3);
}

TEST(SearchArg, SecondKeywordBecomesAPositional) {
  Matched m = Match({"AUTO", "AUTO", "x", "y"}, {"auto"});
  EXPECT_EQ(m.keywords[0], 1);
  EXPECT_EQ(m.positional[0], 2);  // the second AUTO is the old file
  EXPECT_EQ(m.positional[1], 3);
  EXPECT_EQ(m.positional[2], 4);
}

TEST(SearchArg, MissingPositionalsAreZero) {
  Matched m = Match({"recursive", "a"}, {"recursive"});
  EXPECT_EQ(m.positional[0], 2);
  EXPECT_EQ(m.positional[1], 0);
  EXPECT_EQ(m.positional[2], 0);
}

class BufferAllocation : public ::testing::Test {
 protected:
  void TearDown() override {
    lum::seams.alloclimit = SIZE_MAX;
    lum::ReleaseFrame();
  }
};

TEST_F(BufferAllocation, FirstAttemptIs409600) {
  ASSERT_TRUE(lum::AllocateBuffer());
  EXPECT_EQ(lum::bufsize, 409600u);
}

TEST_F(BufferAllocation, HalvesUntilAnAllocationSucceeds) {
  const struct {
    size_t limit;
    uint32_t size;
  } cases[] = {{409599, 204800}, {100000, 51200}, {50, 50}, {49, 25}, {12, 12}};
  for (const auto& c : cases) {
    lum::seams.alloclimit = c.limit;
    ASSERT_TRUE(lum::AllocateBuffer()) << c.limit;
    EXPECT_EQ(lum::bufsize, c.size) << c.limit;
    lum::ReleaseFrame();
  }
}

TEST_F(BufferAllocation, GivesUpAfterTwelveBytes) {
  lum::seams.alloclimit = 11;
  EXPECT_FALSE(lum::AllocateBuffer());
  EXPECT_EQ(lum::buffer, nullptr);
  EXPECT_EQ(lum::bufsize, 12u);
}

// On a host with a 32-bit size_t, 2^29 nodes of 8 bytes wrap to 0; the same
// happens here with counts near SIZE_MAX. A wrapped size must fail like a
// short memory, not yield a small block that the caller then overruns.
TEST(ArrayAllocation, SizesThatWrapFail) {
  const struct {
    size_t count, size;
    bool succeeds;
  } cases[] = {
      {SIZE_MAX / 8 + 1, 8, false},  // product wraps to 0
      {SIZE_MAX / 4 + 3, 8, false},  // product wraps to 16
      {SIZE_MAX, SIZE_MAX, false},
      {16, 8, true},
      {0, 8, true},
  };
  for (const auto& c : cases) {
    void* p = lum::lumcalloc(c.count, c.size);
    EXPECT_EQ(p != nullptr, c.succeeds) << c.count << " x " << c.size;
    free(p);
  }
  // The call counts for the failure seam like any other.
  lum::seams.alloccount = 0;
  lum::seams.failingallocations = 2;
  void* first = lum::lumcalloc(4, 8);
  void* second = lum::lumcalloc(4, 8);
  lum::seams.failingallocations = 0;
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  free(first);
}

TEST(Fflushp, KeepsThePositionOfAnUpdateStream) {
  FILE* f = tmpfile();
  fwrite("abcdef", 1, 6, f);
  fseek(f, 2, SEEK_SET);
  fputc('X', f);
  EXPECT_EQ(lum::fflushp(f), 0);
  EXPECT_EQ(ftell(f), 3);
  EXPECT_EQ(fgetc(f), 'd');
  fclose(f);
}

TEST(EndProcessDeathTest, ExitsWithTheStatusAfterFlushingStandardOutput) {
  EXPECT_EXIT(
      {
        printf("unflushed");
        lum::EndProcess(15);
      },
      ::testing::ExitedWithCode(15), "");
}

}  // namespace
