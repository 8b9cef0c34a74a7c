// Files near the largest size the format allows (2^31 - 1 bytes): an old file
// of that size is handled by both programs. Sparse files keep the disk cost
// small; the run needs about 2 GB of memory for the old file's image, so
// sanitizer builds and emulated runs skip. Files of 2^31 bytes and more are
// refused; the command-line tests of each program cover that.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "runprogram.h"
#include "tempdir.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(LargeFiles, OldFileOfTheLargestSize) {
  if (kSanitized || lumtest::RunsUnderEmulator()) GTEST_SKIP() << "needs 2 GB of plain memory and native speed";
  lumtest::TempDir dir;
  lumtest::WriteFile(dir / "old", "");
  ASSERT_EQ(truncate((dir / "old").c_str(), 0x7fffffffLL), 0);
  const std::string fresh = std::string(300, '\0') + "new bytes behind zeros";
  lumtest::WriteFile(dir / "new", fresh);

  auto r = lumtest::RunProgram(LUMDELTA_PATH, {"old", "new", "p.pch"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("2147483647 | 00000000 |"), std::string::npos) << r.out;
  r = lumtest::RunProgram(LUMFIX_PATH, {"old", "p.pch", "out", "QUIET"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(lumtest::ReadFile(dir / "out"), fresh);
}

}  // namespace
