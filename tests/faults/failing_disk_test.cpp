// Failing disks: writes are made to fail at every stage where the programs
// write, by a file-size limit swept across the whole output (as when a disk
// fills up at that byte), and by a tiny file system for temporary files.
// Whatever the stage: an existing patch file is byte for byte as before, a
// patch file the run created is gone, a half-written new file is removed, and
// the run ends with status 15 and says so.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "runprogram.h"
#include "tempdir.h"

namespace {

using lumtest::FileExists;
using lumtest::ReadFile;
using lumtest::WriteFile;
using Bytes = std::string;

Bytes Pattern(size_t n, unsigned a, unsigned b) {
  Bytes s(n, '\0');
  for (size_t k = 0; k < n; k++) s[k] = char(k * a + k / b);
  return s;
}

// Limits from 0 to `end`: every byte up to `dense`, then about 40 steps.
std::vector<unsigned long long> Sweep(unsigned long long dense, unsigned long long end) {
  std::vector<unsigned long long> limits;
  for (unsigned long long l = 0; l <= dense && l < end; l++) limits.push_back(l);
  for (unsigned long long l = dense + 1; l < end; l += (end - dense) / 40 + 1) limits.push_back(l);
  limits.push_back(end - 1);
  return limits;
}

// A private small file system for temporary files, or none where mounting is
// not permitted.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& path) : path_(path) {
    mkdir(path.c_str(), 0700);
    mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=8k") == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) umount(path_.c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_;
};

class FailingDisk : public ::testing::Test {
 protected:
  lumtest::TempDir dir;
  const Bytes old1 = Pattern(3000, 7, 251), new1 = Pattern(3000, 7, 251).substr(500) + Pattern(900, 13, 17);
  const Bytes old2 = Pattern(4000, 5, 7), new2 = Pattern(4000, 3, 5) + Pattern(2000, 7, 251);
};

TEST_F(FailingDisk, LumDeltaAtEveryStage) {
  const std::vector<std::vector<std::string>> codings = {{}, {"MODE", "1"}, {"MODE", "2"}, {"AUTO"}, {"AUTO", "DEEP"}};
  WriteFile(dir / "old1", old1);
  WriteFile(dir / "new1", new1);
  WriteFile(dir / "old2", old2);
  WriteFile(dir / "new2", new2);
  for (const auto& coding : codings) {
    std::string name = "quick";
    for (const auto& w : coding) name += " " + w;
    // The patch file as it ends up without a limit: one entry, then two.
    auto run = [&](const std::string& old, const std::string& neu, unsigned long long limit) {
      std::vector<std::string> args{old, neu, "p.pch"};
      args.insert(args.end(), coding.begin(), coding.end());
      return limit ? lumtest::RunProgramWithFileLimit(LUMDELTA_PATH, args, dir.path(), limit)
                   : lumtest::RunProgram(LUMDELTA_PATH, args, dir.path());
    };
    remove((dir / "p.pch").c_str());
    ASSERT_EQ(run("old1", "new1", 0).status, 0) << name;
    const Bytes one = ReadFile(dir / "p.pch");
    ASSERT_EQ(run("old2", "new2", 0).status, 0) << name;
    const Bytes two = ReadFile(dir / "p.pch");

    // A new patch file, cut off anywhere: gone afterwards.
    for (unsigned long long limit : Sweep(40, one.size())) {
      remove((dir / "p.pch").c_str());
      auto r = run("old1", "new1", limit == 0 ? 1 : limit);  // 0 means no limit to `run`
      EXPECT_EQ(r.status, 15) << name << " limit " << limit << "\n" << r.out;
      EXPECT_FALSE(FileExists(dir / "p.pch")) << name << " limit " << limit;
      EXPECT_NE(r.out.find("File p.pch deleted.\n"), std::string::npos) << name << " limit " << limit << "\n"
                                                                        << r.out;
    }
    // An existing patch file, cut off anywhere behind it: as it was.
    for (unsigned long long limit : Sweep(one.size() + 40, two.size())) {
      if (limit < one.size()) continue;
      WriteFile(dir / "p.pch", one);
      auto r = run("old2", "new2", limit);
      EXPECT_EQ(r.status, 15) << name << " limit " << limit << "\n" << r.out;
      EXPECT_EQ(ReadFile(dir / "p.pch"), one) << name << " limit " << limit << "\n" << r.out;
      EXPECT_EQ(r.out.find("deleted"), std::string::npos) << name << " limit " << limit;
    }
  }
}

TEST_F(FailingDisk, LumDeltaTemporaryFilesOnAFullFileSystem) {
  SmallFileSystem tmp(dir / "tmp");
  if (!tmp.mounted()) GTEST_SKIP() << "mounting a small file system is not permitted here";
  // The passes' block streams (several KB each) do not fit in 8 KB together.
  const Bytes big = Pattern(20000, 11, 3);
  WriteFile(dir / "old", "unrelated");
  WriteFile(dir / "new", big);
  auto r = lumtest::RunProgram(LUMDELTA_PATH, {"old", "new", "p.pch", "AUTO"}, dir.path(), {"TMPDIR=" + (dir / "tmp")});
  EXPECT_EQ(r.status, 15) << r.out;
  EXPECT_NE(r.out.find("Error while reading temporary file\nFile p.pch deleted.\n"), std::string::npos) << r.out;
  EXPECT_FALSE(FileExists(dir / "p.pch"));
}

TEST_F(FailingDisk, LumFixNewFileAndTemporaryFile) {
  // A chain old1 -> new1 -> new2 in one patch file.
  WriteFile(dir / "old1", old1);
  WriteFile(dir / "new1", new1);
  WriteFile(dir / "new2", new2);
  ASSERT_EQ(lumtest::RunProgram(LUMDELTA_PATH, {"old1", "new1", "p.pch", "AUTO"}, dir.path()).status, 0);
  ASSERT_EQ(lumtest::RunProgram(LUMDELTA_PATH, {"new1", "new2", "p.pch", "AUTO"}, dir.path()).status, 0);
  const Bytes patch = ReadFile(dir / "p.pch");

  for (unsigned long long limit : Sweep(8, new1.size())) {
    WriteFile(dir / "out", "precious");
    auto r = lumtest::RunProgramWithFileLimit(LUMFIX_PATH, {"old1", "p.pch", "out", "NOVERSION"}, dir.path(),
                                              limit == 0 ? 1 : limit);
    EXPECT_EQ(r.status, 15) << "limit " << limit;
    EXPECT_EQ(r.out, "\x1b[K Applying patches... Error while writing out\n\nFile out deleted.\n") << "limit " << limit;
    EXPECT_FALSE(FileExists(dir / "out")) << "limit " << limit;
    EXPECT_EQ(ReadFile(dir / "p.pch"), patch);
  }
  // RECURSIVE: the first pass fits, the second does not; its result goes too.
  if (new2.size() > new1.size()) {
    auto r = lumtest::RunProgramWithFileLimit(LUMFIX_PATH, {"old1", "p.pch", "out", "NOVERSION", "RECURSIVE"},
                                              dir.path(), new1.size());
    EXPECT_EQ(r.status, 15);
    EXPECT_NE(r.out.find("Error while writing out\n\nFile out deleted.\n"), std::string::npos) << r.out;
    EXPECT_FALSE(FileExists(dir / "out"));
  }

  SmallFileSystem tmp(dir / "tmp");
  if (!tmp.mounted()) GTEST_SKIP() << "mounting a small file system is not permitted here";
  const Bytes big = Pattern(20000, 11, 3);
  WriteFile(dir / "big1", big);
  WriteFile(dir / "big2", big + "!");
  WriteFile(dir / "big3", big + "!!");
  remove((dir / "q.pch").c_str());
  ASSERT_EQ(lumtest::RunProgram(LUMDELTA_PATH, {"big1", "big2", "q.pch", "MODE", "1"}, dir.path()).status, 0);
  ASSERT_EQ(lumtest::RunProgram(LUMDELTA_PATH, {"big2", "big3", "q.pch", "MODE", "1"}, dir.path()).status, 0);
  auto r = lumtest::RunProgram(LUMFIX_PATH, {"big1", "q.pch", "out", "NOVERSION", "RECURSIVE"}, dir.path(),
                               {"TMPDIR=" + (dir / "tmp")});
  EXPECT_EQ(r.status, 15);
  EXPECT_EQ(r.out, "\x1b[K Applying patches... OK\nError while writing temporary file\nFile out deleted.\n");
  EXPECT_FALSE(FileExists(dir / "out"));
}

}  // namespace
