// The identity of a file a run wrote: cleanup removes the regular file that
// the name led to when it was opened, at the end of its chain of links, and
// only while that name in its directory is still that file.
#include "files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "tempdir.h"

namespace {

TEST(FileIdentity, RemovesOnlyTheFileTheNameLedTo) {
  lumtest::TempDir dir;
  enum After { Nothing, Replaced, LinkedInstead };
  using Links = std::vector<std::pair<std::string, std::string>>;  // name, target
  const struct {
    const char* name;
    Links links;
    std::string opened;  // the name the file is opened by
    std::string file;    // where it is
    After after;         // what happens to the name before the cleanup
    bool removed;
  } cases[] = {
      {"plain name", {}, "f", "f", Nothing, true},
      {"two relative links", {{"l", "sub/hop"}, {"sub/hop", "../f"}}, "l", "f", Nothing, true},
      {"absolute link", {{"l", dir / "sub/f"}}, "l", "sub/f", Nothing, true},
      {"linked directory", {{"d", "sub"}}, "d/f", "sub/f", Nothing, true},
      {"replaced after it was opened", {}, "f", "f", Replaced, false},
      {"a link to it in its place", {}, "f", "f", LinkedInstead, false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(system(("rm -rf '" + dir.path() + "'/*").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    for (const auto& [name, target] : c.links) ASSERT_EQ(symlink(target.c_str(), (dir / name).c_str()), 0);
    const std::string opened = dir / c.opened;
    const int fd = open(opened.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << c.name;
    lum::FileIdentity id = lum::IdentifyOpenFile(fd, opened.c_str());
    close(fd);
    if (c.after == Replaced) {
      lumtest::WriteFile(dir / "other", "another file");
      ASSERT_EQ(rename((dir / "other").c_str(), (dir / c.file).c_str()), 0);
    } else if (c.after == LinkedInstead) {
      ASSERT_EQ(rename((dir / c.file).c_str(), (dir / "moved").c_str()), 0);
      ASSERT_EQ(symlink("moved", (dir / c.file).c_str()), 0);
    }
    EXPECT_EQ(lum::RemoveFile(id), c.removed) << c.name;
    EXPECT_NE(lumtest::FileExists(dir / c.file), c.removed) << c.name;
    for (const auto& link : c.links) EXPECT_TRUE(lumtest::FileExists(dir / link.first)) << c.name;
    lum::ForgetFile(id);
    EXPECT_EQ(id.directory, -1);
    EXPECT_FALSE(lum::RemoveFile(id));
  }

  // A device is never removed, and no directory is kept for it.
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  lum::FileIdentity device = lum::IdentifyOpenFile(fd, "/dev/null");
  close(fd);
  EXPECT_FALSE(device.regular);
  EXPECT_EQ(device.directory, -1);
  EXPECT_FALSE(lum::RemoveFile(device));
}

}  // namespace
