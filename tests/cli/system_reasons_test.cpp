// What standard error adds to a failure of a file operation (the system's
// reason) and to an entry whose files are the same bytes (a warning), with
// standard output and the status as they always were.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "program_streams.h"

namespace {

using SystemReasons = lumtest::ProgramStreams;

TEST_F(SystemReasons, FollowTheMessageOnStandardError) {
  Ran r = Run(true, {"gone", "p", "made"});
  EXPECT_EQ(r.status, 15);
  EXPECT_EQ(r.out, "Error while opening gone.\n\n");
  EXPECT_EQ(r.err, "lumfix: Error while opening gone: No such file or directory\n");
  r = Run(false, {"old", "missing", "q"});
  EXPECT_EQ(r.status, 10);
  EXPECT_EQ(r.err, "lumdelta: Error while opening missing: No such file or directory\n");
  r = Run(true, {"--test", "nothing"});
  EXPECT_EQ(r.err, "lumfix: Error while opening nothing: No such file or directory\n");
  // A new file that cannot be written: a directory (permissions stop no
  // test that runs as root).
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
  r = Run(true, {"old", "p", "folder"});
  EXPECT_EQ(r.status, 15);
  EXPECT_EQ(r.out.substr(r.out.find("Error")), "Error while opening folder.\n\n");
  EXPECT_EQ(r.err, "lumfix: Error while opening folder: Is a directory\n");
  // A failure the system gave no reason for adds nothing.
  r = Run(true, {"new", "p", "made"});
  EXPECT_EQ(r.out, "No matching patches.\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(SystemReasons, AFullDiskIsNamed) {
  // Files of at most 2000 bytes: the patch file cannot hold the new data.
  struct rlimit saved, lowered;
  getrlimit(RLIMIT_FSIZE, &saved);
  lowered = saved;
  lowered.rlim_cur = 2000;
  setrlimit(RLIMIT_FSIZE, &lowered);
  const Ran r = Run(false, {"old", "new", "full"});
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(r.status, 15);
  EXPECT_NE(r.err.find(": File too large\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.rfind("lumdelta: Error while ", 0), 0u) << r.err;
}

TEST_F(SystemReasons, IdenticalFilesGetAWarning) {
  const Ran r = Run(false, {"new", "new", "same"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "lumdelta: warning: new and new are the same bytes; RECURSIVE over this entry stops with \"Circular "
            "reference\".\n");
  EXPECT_EQ(Run(false, {"old", "new", "other"}).err, "");
}

}  // namespace
