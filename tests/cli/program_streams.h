// What the tests of the programs' standard error share: a directory with an
// old file, a new file and a patch file between them, and runs of either
// program with standard output and error caught in files.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runprogram.h"
#include "tempdir.h"

namespace lumtest {

class ProgramStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir / "old", std::string(5000, 'a') + "old version");
    WriteFile(dir / "new", std::string(20000, 'b') + "new version, longer");
    ASSERT_EQ(RunProgram(LUMDELTA_PATH, {"old", "new", "p"}, dir.path()).status, 0);
    patch = ReadFile(dir / "p");
  }

  struct Ran {
    int status;
    std::string out, err;
  };
  // lumfix (`fix`) or lumdelta with `args`, in the directory.
  Ran Run(bool fix, const std::vector<std::string>& args) {
    const RunResult r = RunProgramToFiles(fix ? LUMFIX_PATH : LUMDELTA_PATH, args, dir.path(), "o", "e");
    return Ran{r.status, ReadFile(dir / "o"), ReadFile(dir / "e")};
  }

  TempDir dir;
  std::string patch;  // the patch file as made
};

}  // namespace lumtest
