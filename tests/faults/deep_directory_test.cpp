// Runs in a working directory deeper than PATH_MAX, where no file has a whole
// path that realpath() can give (ENAMETOOLONG) but relative names work: a run
// that fails after it began to write still removes the file it wrote, also
// through symbolic links, and prints what the same run prints elsewhere.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "patchwriter.h"
#include "runprogram.h"
#include "tempdir.h"

namespace {

using lumtest::Bytes;

bool IsLink(const std::string& name) {
  struct stat st;
  return lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

class DeepDirectory : public ::testing::Test {
 protected:
  lumtest::TempDir top, shallow;
  int home = -1;

  // The test's working directory becomes a directory deeper than PATH_MAX
  // inside `top`.
  void SetUp() override {
    home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(home, 0);
    ASSERT_EQ(chdir(top.path().c_str()), 0);
    const std::string component(200, 'd');
    for (size_t depth = 0; depth * (component.size() + 1) <= PATH_MAX; depth++) {
      ASSERT_EQ(mkdir(component.c_str(), 0700), 0);
      ASSERT_EQ(chdir(component.c_str()), 0);
    }
    char resolved[PATH_MAX];
    ASSERT_EQ(realpath(".", resolved), nullptr) << "the directory is not too deep for a path";
  }
  void TearDown() override {
    EXPECT_EQ(fchdir(home), 0);
    close(home);
  }
};

TEST_F(DeepDirectory, FailedRunsRemoveTheFilesTheyWrote) {
  const Bytes old = lumtest::Noise(40000, 1), unrelated = lumtest::Noise(60000, 2);
  Bytes revised = old;
  revised.insert(20000, lumtest::Noise(3000, 3));
  // A patch file to apply, and one whose entry gives a new file with the
  // wrong checksum.
  lumtest::WriteFile(shallow / "old", old);
  lumtest::WriteFile(shallow / "revised", revised);
  ASSERT_EQ(lumtest::RunProgram(LUMDELTA_PATH, {"old", "revised", "p.pch"}, shallow.path()).status, 0);
  const Bytes patch = lumtest::ReadFile(shallow / "p.pch");
  Bytes bad = patch;
  bad[12 + 12] ^= 1;  // CRCnew of the entry
  lumtest::FixTotalChecksum(bad);

  using Links = std::vector<std::pair<std::string, std::string>>;  // name, target
  const struct {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    unsigned long long filelimit;  // 0: none
    Links links;
    std::string written;  // the file the run wrote, gone afterwards
    std::string deleted;  // the name the run says it deleted
  } cases[] = {
      {"lumdelta, new patch file, disk full", LUMDELTA_PATH, {"old", "unrelated", "q.pch"}, 20000, {}, "q.pch",
       "q.pch"},
      {"lumdelta, through two links", LUMDELTA_PATH, {"old", "unrelated", "q.pch"}, 20000,
       {{"q.pch", "sub/hop"}, {"sub/hop", "../target"}}, "target", "q.pch"},
      {"lumfix, checksum of the result", LUMFIX_PATH, {"old", "bad.pch", "new"}, 0, {}, "new", "new"},
      {"lumfix, disk full", LUMFIX_PATH, {"old", "p.pch", "new"}, 10000, {}, "new", "new"},
      {"lumfix, through two links", LUMFIX_PATH, {"old", "bad.pch", "new"}, 0,
       {{"new", "sub/hop"}, {"sub/hop", "../target"}}, "target", "new"},
  };
  // The same files deep down (names relative to the working directory) and
  // in a shallow directory.
  for (const std::string& root : {std::string(), shallow.path() + "/"}) {
    lumtest::WriteFile(root + "old", old);
    lumtest::WriteFile(root + "unrelated", unrelated);
    lumtest::WriteFile(root + "p.pch", patch);
    lumtest::WriteFile(root + "bad.pch", bad);
    ASSERT_EQ(mkdir((root + "sub").c_str(), 0700), 0);
  }
  for (const auto& c : cases) {
    lumtest::RunResult runs[2];
    for (int deep : {1, 0}) {
      const std::string dir = deep ? "" : shallow.path(), root = deep ? "" : dir + "/";
      const std::string context = std::string(c.name) + (deep ? ", deep" : ", shallow");
      for (const auto& [name, target] : c.links) ASSERT_EQ(symlink(target.c_str(), (root + name).c_str()), 0);
      lumtest::RunResult& r = runs[deep];
      r = c.filelimit ? lumtest::RunProgramWithFileLimit(c.program, c.args, dir, c.filelimit)
                      : lumtest::RunProgram(c.program, c.args, dir);
      EXPECT_EQ(r.status, 15) << context << "\n" << r.out;
      EXPECT_NE(r.out.find("File " + c.deleted + " deleted.\n"), std::string::npos) << context << "\n" << r.out;
      EXPECT_FALSE(lumtest::FileExists(root + c.written)) << context;
      for (const auto& [name, target] : c.links) {
        EXPECT_TRUE(IsLink(root + name)) << context << ": " << name;
        unlink((root + name).c_str());
      }
      EXPECT_EQ(lumtest::ReadFile(root + "p.pch"), patch) << context;
    }
    EXPECT_EQ(runs[1].out, runs[0].out) << c.name;
  }

  // Runs that succeed there too.
  EXPECT_EQ(lumtest::RunProgram(LUMFIX_PATH, {"old", "p.pch", "new", "QUIET"}, "").status, 0);
  EXPECT_EQ(lumtest::ReadFile("new"), revised);
  EXPECT_EQ(lumtest::RunProgram(LUMDELTA_PATH, {"old", "unrelated", "q.pch"}, "").status, 0);
}

}  // namespace
