// Short memory: lumdelta run under a lowered address-space limit takes each
// fallback of its position lists with its notice and still writes a patch that
// lumfix applies; when even the file images do not fit, it ends with "Not
// enough memory" and status 15. Limits apply to the program alone (through
// prlimit); sanitizer builds and emulated runs, whose address space is not the
// program's own, skip.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "runprogram.h"
#include "tempdir.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

class ShortMemory : public ::testing::Test {
 protected:
  lumtest::TempDir dir;

  void SetUp() override {
    if (kSanitized || lumtest::RunsUnderEmulator()) GTEST_SKIP() << "address space is not the program's own here";
    // 24 MB of noise: its node array alone needs 192 MB.
    std::string old(24u << 20, '\0');
    std::mt19937_64 rng(9);
    for (size_t i = 0; i < old.size(); i += 8) {
      const uint64_t v = rng();
      for (int k = 0; k < 8; k++) old[i + size_t(k)] = char(v >> (8 * k));
    }
    fresh = old.substr(1000, 150000) + "new bytes" + old.substr(5000000, 50000);
    lumtest::WriteFile(dir / "old", old);
    lumtest::WriteFile(dir / "new", fresh);
  }

  lumtest::RunResult Delta(unsigned long long limit) {
    remove((dir / "p.pch").c_str());
    return lumtest::RunProgramWithAddressLimit(LUMDELTA_PATH, {"old", "new", "p.pch", "AUTO"}, dir.path(), limit);
  }

  void ExpectApplies() {
    auto r = lumtest::RunProgram(LUMFIX_PATH, {"old", "p.pch", "out", "QUIET"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(lumtest::ReadFile(dir / "out") == fresh);
  }

  std::string fresh;
};

TEST_F(ShortMemory, EachFallbackStillWritesACorrectPatch) {
  // Plenty: the search index.
  auto r = Delta(4ull << 30);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("Not enough memory"), std::string::npos);
  EXPECT_NE(r.out.find(" Pass 4 of 4"), std::string::npos);
  ExpectApplies();
  const std::string indexed = lumtest::ReadFile(dir / "p.pch");
  const std::string transcript = r.out;

  // Room for the images but not for the node array: MODE 3 without lists,
  // and the optimiser does not run.
  r = Delta(120u << 20);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.substr(0, 62), "Not enough memory for lists - using mode 3 and linear search.\n");
  EXPECT_EQ(r.out.find("Pass"), std::string::npos);
  ExpectApplies();

  // The least room in which the node array fits leaves none for the 512 KB
  // of second-level heads: first-byte lists. Found by halving the interval.
  unsigned long long lo = 120u << 20, hi = 1ull << 30;
  while (hi - lo > 4096) {
    const unsigned long long mid = lo + (hi - lo) / 2;
    (Delta(mid).out.find("Sorting old...") != std::string::npos ? hi : lo) = mid;
  }
  r = Delta(hi);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Not enough memory for second level lists - using simple list search.\n"), std::string::npos)
      << r.out;
  ExpectApplies();
  EXPECT_TRUE(lumtest::ReadFile(dir / "p.pch") == indexed);

  // Between the lists' needs and the index's, the lists serve: the same
  // transcript and the same patch file as with the index.
  for (unsigned long long more : {1ull << 20, 32ull << 20, 64ull << 20, 128ull << 20}) {
    r = Delta(hi + more);
    ASSERT_EQ(r.status, 0) << r.out;
    if (r.out.find("Not enough memory") != std::string::npos) continue;
    EXPECT_EQ(r.out, transcript) << "limit " << hi + more;
    EXPECT_TRUE(lumtest::ReadFile(dir / "p.pch") == indexed) << "limit " << hi + more;
  }

  // Not even the old file's image fits.
  r = Delta(16u << 20);
  EXPECT_EQ(r.status, 15);
  EXPECT_EQ(r.out, "Not enough memory\n");
}

// Small files under limits from where the programs can just be loaded upwards:
// every run ends through its cleanup (0 or 15; 127 is the loader giving up
// before the program starts), never by a signal, and a success is correct.
TEST(ShortMemorySweep, NeitherProgramCrashesAtAnyLimit) {
  if (kSanitized || lumtest::RunsUnderEmulator()) GTEST_SKIP() << "address space is not the program's own here";
  lumtest::TempDir dir;
  const std::string old = "a small old file, version 1", fresh = "a small new file, version 2 of it";
  lumtest::WriteFile(dir / "old", old);
  lumtest::WriteFile(dir / "new", fresh);
  ASSERT_EQ(lumtest::RunProgram(LUMDELTA_PATH, {"old", "new", "ref.pch"}, dir.path()).status, 0);
  for (unsigned long long limit = 4u << 20; limit <= 10u << 20; limit += 96u << 10) {
    remove((dir / "p.pch").c_str());
    auto r = lumtest::RunProgramWithAddressLimit(LUMDELTA_PATH, {"old", "new", "p.pch", "AUTO"}, dir.path(), limit);
    EXPECT_TRUE(r.status == 0 || r.status == 15 || r.status == 127) << "lumdelta, limit " << limit << ": " << r.status;
    if (r.status == 15) {
      EXPECT_FALSE(lumtest::FileExists(dir / "p.pch")) << "limit " << limit;
    }
    remove((dir / "out").c_str());
    r = lumtest::RunProgramWithAddressLimit(LUMFIX_PATH, {"old", "ref.pch", "out", "RECURSIVE"}, dir.path(), limit);
    EXPECT_TRUE(r.status == 0 || r.status == 15 || r.status == 127) << "lumfix, limit " << limit << ": " << r.status;
    if (r.status == 0) {
      EXPECT_EQ(lumtest::ReadFile(dir / "out"), fresh) << "limit " << limit;
    }
  }
}

}  // namespace
