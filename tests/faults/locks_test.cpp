// Both programs in-process on a file system whose locks fail, through the
// lock seam: without lock support a run goes on as if it held the lock; a
// lock that fails otherwise ends the run before anything is written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "seams.h"
#include "files.h"
#include "frame.h"
#include "lum.h"
#include "tempdir.h"

namespace {

using lumtest::FileExists;
using lumtest::ReadFile;
using lumtest::WriteFile;

// Runs lum_make and lum_apply inside the test process, so a test can choose the lock error through
// lum::seams.lockerrno and compare status, printed text and files. The working directory and that
// seam are process-wide: SetUp enters the temporary directory, because the runs use bare file
// names, and TearDown undoes both.
class LockFailures : public ::testing::Test {
 protected:
  lumtest::TempDir dir;
  std::string home;

  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    home = cwd;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    WriteFile("old", "the old file, with a few words that stay");
    WriteFile("new", "the new file, with a few words that stay, and more");
  }
  void TearDown() override {
    // Cleared first, since a failing ASSERT_EQ below returns at once and would leave the fault set
    // for later tests.
    lum::seams.lockerrno = 0;
    ASSERT_EQ(chdir(home.c_str()), 0);
  }

  std::pair<int, std::string> Delta() {
    testing::internal::CaptureStdout();
    const lum_output output{stdout, nullptr, nullptr};
    const int status = lum_make("old", "new", "p.pch", nullptr, &output, nullptr);
    // Pushes out what the run left in stdio's buffer before the capture is collected.
    fflush(stdout);
    return {status, testing::internal::GetCapturedStdout()};
  }
  std::pair<int, std::string> Fix() {
    testing::internal::CaptureStdout();
    const lum_output output{stdout, nullptr, nullptr};
    const int status = lum_apply("old", "p.pch", "out", LUM_QUIET, &output, nullptr);
    fflush(stdout);
    return {status, testing::internal::GetCapturedStdout()};
  }
};

TEST_F(LockFailures, FileSystemsWithoutLocksDoNotStopARun) {
  for (int fault : {EOPNOTSUPP, ENOLCK, ENOSYS}) {
    // Each errno starts without files from the previous round; a leftover out would satisfy the
    // comparison below even if Fix wrote nothing.
    remove("p.pch");
    remove("out");
    lum::seams.lockerrno = fault;
    auto [status, out] = Delta();
    EXPECT_EQ(status, 0) << fault << "\n" << out;
    std::tie(status, out) = Fix();
    EXPECT_EQ(status, 0) << fault << "\n" << out;
    EXPECT_EQ(ReadFile("out"), ReadFile("new")) << fault;
  }
}

TEST_F(LockFailures, ALockThatCannotBeHadEndsTheRun) {
  lum::seams.lockerrno = 0;
  ASSERT_EQ(Delta().first, 0);
  const std::string patch = ReadFile("p.pch");
  // With a different old file, a run that got past the lock would have a new pair to record, so an
  // unchanged p.pch means something.
  WriteFile("old", "another old file");
  lum::seams.lockerrno = EIO;
  auto [status, out] = Delta();
  EXPECT_EQ(status, 15);
  EXPECT_EQ(out, "Error while locking p.pch.\n");
  EXPECT_EQ(ReadFile("p.pch"), patch);
  std::tie(status, out) = Fix();
  EXPECT_EQ(status, 15);
  EXPECT_EQ(out, "Error while locking p.pch.\n\n");
  EXPECT_FALSE(FileExists("out"));
}

}  // namespace
