// What the programs are given besides ordinary files: directories and
// devices as inputs, symbolic links as the files a run writes, and the
// permission bits lumfix gives its new file while and after writing it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "patch_fixture.h"
#include "patchwriter.h"

namespace {

using lumtest::Bytes;
using lumtest::EndOf;
using lumtest::FileExists;
using lumtest::ReadFile;
using lumtest::WriteFile;

class GivenFiles : public ::testing::Test {
 protected:
  lumtest::TempDir dir;
  const Bytes v1 = lumtest::Noise(30000, 61), v2 = lumtest::Revise(v1, 500, 62), v3 = lumtest::Revise(v2, 500, 63);

  void SetUp() override {
    WriteFile(dir / "old", v1);
    WriteFile(dir / "v2", v2);
    WriteFile(dir / "v3", v3);
    ASSERT_EQ(Delta({"old", "v2", "p.pch"}).status, 0);
    ASSERT_EQ(Delta({"v2", "v3", "p.pch"}).status, 0);
  }

  lumtest::RunResult Delta(const std::vector<std::string>& args) {
    return lumtest::RunProgram(LUMDELTA_PATH, args, dir.path());
  }
  lumtest::RunResult Fix(const std::vector<std::string>& args) {
    return lumtest::RunProgram(LUMFIX_PATH, args, dir.path());
  }
  mode_t Mode(const std::string& name) {
    struct stat st;
    EXPECT_EQ(lstat((dir / name).c_str(), &st), 0) << name;
    return st.st_mode;
  }
};

// A directory or a device has no bytes to compare or apply; before, a
// directory was reported as a file of 2 GB or more.
TEST_F(GivenFiles, InputsThatAreNotRegularFiles) {
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
  const Bytes patch = ReadFile(dir / "p.pch");
  const struct {
    const char* program;
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {LUMDELTA_PATH, {"folder", "v2", "q.pch"}, 10, "File folder is not a regular file.\n"},
      {LUMDELTA_PATH, {"/dev/null", "v2", "q.pch"}, 10, "File /dev/null is not a regular file.\n"},
      {LUMDELTA_PATH, {"old", "folder", "q.pch"}, 10, "File folder is not a regular file.\n"},
      {LUMFIX_PATH, {"folder", "p.pch", "out"}, 15, "File folder is not a regular file.\n\n"},
      {LUMFIX_PATH, {"/dev/zero", "p.pch", "out"}, 15, "File /dev/zero is not a regular file.\n\n"},
      {LUMFIX_PATH, {"old", "folder", "out"}, 15, "File folder is not a regular file.\n\n"},
  };
  for (const auto& c : cases) {
    auto r = lumtest::RunProgram(c.program, c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1];
  }
  EXPECT_FALSE(FileExists(dir / "q.pch"));
  EXPECT_FALSE(FileExists(dir / "out"));
  EXPECT_EQ(ReadFile(dir / "p.pch"), patch);
}

// A file a run writes through a symbolic link is removed at the link's
// target after a failure; the link stays as it was.
TEST_F(GivenFiles, CleanupThroughLinks) {
  // lumdelta creates its patch file through a dangling link and fails.
  ASSERT_EQ(symlink("target.pch", (dir / "link.pch").c_str()), 0);
  auto r = lumtest::RunProgramWithFileLimit(LUMDELTA_PATH, {"old", "v3", "link.pch"}, dir.path(), 100);
  EXPECT_EQ(r.status, 15);
  EXPECT_NE(r.out.find("File link.pch deleted.\n"), std::string::npos) << r.out;
  EXPECT_FALSE(FileExists(dir / "target.pch"));
  EXPECT_TRUE(S_ISLNK(Mode("link.pch")));
  r = Delta({"old", "v3", "link.pch"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(FileExists(dir / "target.pch"));

  // lumfix writes its new file through a link, to an existing file and to
  // none, and the checksum of the result is wrong.
  Bytes bad = ReadFile(dir / "p.pch");
  bad[12 + 12] ^= 1;  // CRCnew of the first entry
  lumtest::FixTotalChecksum(bad);
  WriteFile(dir / "bad.pch", bad);
  for (bool existing : {true, false}) {
    remove((dir / "target").c_str());
    if (existing) WriteFile(dir / "target", "precious");
    remove((dir / "new").c_str());
    ASSERT_EQ(symlink("target", (dir / "new").c_str()), 0);
    r = Fix({"old", "bad.pch", "new", "NOVERSION"});
    EXPECT_EQ(r.status, 15);
    EXPECT_EQ(r.out, "\x1b[K Applying patches...  Patch failed - CRC error in new\n\nFile new deleted.\n");
    EXPECT_FALSE(FileExists(dir / "target")) << existing;
    EXPECT_TRUE(S_ISLNK(Mode("new"))) << existing;
  }
}

// The new file is readable and writable by its owner only from its creation
// until it is complete, also when a file of that name was there, and then
// gets the old file's bits.
TEST_F(GivenFiles, NewFileIsPrivateWhileWritten) {
  ASSERT_EQ(chmod((dir / "old").c_str(), 0644), 0);
  const std::vector<std::string> args{"old", "p.pch", "new", "RECURSIVE", "NOVERSION"};
  const std::string t = Fix(args).out;
  ASSERT_EQ(ReadFile(dir / "new"), v3);
  for (bool existing : {false, true}) {
    remove((dir / "new").c_str());
    if (existing) {
      WriteFile(dir / "new", "someone else's view");
      ASSERT_EQ(chmod((dir / "new").c_str(), 0666), 0);
    }
    // Held in the second pass: the first pass's result is in place.
    auto run = lumtest::Hold(LUMFIX_PATH, args, dir.path(), EndOf(t, "(pass 2)... "), t.size());
    EXPECT_EQ(Mode("new") & 07777, 0600u) << existing;
    EXPECT_EQ(run->Finish().status, 0);
    EXPECT_EQ(Mode("new") & 07777, 0644u) << existing;
  }
}

TEST_F(GivenFiles, SetUserAndGroupIdOnlyForTheSameOwner) {
  ASSERT_EQ(chmod((dir / "old").c_str(), 06755), 0);
  struct stat st;
  ASSERT_EQ(stat((dir / "old").c_str(), &st), 0);
  if ((st.st_mode & 06000) != 06000) GTEST_SKIP() << "set-group-ID not permitted here";
  auto r = Fix({"old", "p.pch", "new", "QUIET"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Mode("new") & 07777, 06755u);

  if (geteuid() != 0) GTEST_SKIP() << "giving the old file another owner needs root";
  ASSERT_EQ(chown((dir / "old").c_str(), 4242, 4242), 0);
  ASSERT_EQ(chmod((dir / "old").c_str(), 06755), 0);
  remove((dir / "new").c_str());
  r = Fix({"old", "p.pch", "new", "QUIET"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Mode("new") & 07777, 0755u);
}

// A device given as the new file is written to, never chmod'ed or removed.
TEST_F(GivenFiles, DeviceAsNewFileKeepsItsMode) {
  ASSERT_EQ(chmod((dir / "old").c_str(), 0600), 0);
  WriteFile(dir / "empty", "");
  ASSERT_EQ(Delta({"old", "empty", "e.pch"}).status, 0);
  // A private node for the null device, so that no shared one is at stake.
  if (mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod not permitted";
  ASSERT_EQ(chmod((dir / "null").c_str(), 0666), 0);
  auto r = Fix({"old", "e.pch", "null", "QUIET"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(S_ISCHR(Mode("null")));
  EXPECT_EQ(Mode("null") & 07777, 0666u);
}

}  // namespace
