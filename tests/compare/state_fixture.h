// Test fixture for in-process tests of lumdelta's parts: loads file images into
// a run's record the way the driver does (each one byte longer, that
// byte 0), and runs the driver in-process.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "seams.h"
#include "frame.h"
#include "lists.h"
#include "lumdelta.h"
#include "pass.h"
#include "streams.h"
#include "tempdir.h"

namespace lumtest {

class CompareState : public ::testing::Test {
 protected:
  void SetUp() override {
    lumdelta::ResetPass(pass, state, 3, 10);
    state.oldfilename = "old";
    state.newfilename = "new";
    state.patchfilename = "p.pch";
  }

  void TearDown() override {
    Release();
    lum::seams.alloclimit = SIZE_MAX;
    lum::seams.failingallocations = 0;
  }

  // Malloc'd like the driver's images, since the program's cleanup frees them.
  static unsigned char* Image(const std::string& bytes) {
    auto* image = static_cast<unsigned char*>(malloc(bytes.size() + 1));
    memcpy(image, bytes.data(), bytes.size());
    image[bytes.size()] = 0;
    return image;
  }

  void Load(const std::string& old, const std::string& neu, const std::string& patch = "") {
    Release();
    state.oldfilemem = Image(old);
    state.oldfilelength = int32_t(old.size());
    state.newfilemem = Image(neu);
    state.newfilelength = int32_t(neu.size());
    if (!patch.empty()) state.patchfilemem = Image(patch);
    state.patchfilelength = int32_t(patch.size());
  }

  // The run that the parts work for, and a walk over its new file: the
  // finders' and encoders' own state.
  lumdelta::Run state;
  lumdelta::Pass pass;

  void Release() {
    free(state.oldfilemem);
    free(state.newfilemem);
    free(state.patchfilemem);
    state.oldfilemem = state.newfilemem = state.patchfilemem = nullptr;
    lumdelta::ReleaseLists(state);
    lumdelta::ReleaseSearchIndex(state);
  }

  // Runs the driver in-process on a command line of lumdelta without the
  // program's name (the three files, MODE n, VARY n, AUTO, DEEP, VERBOSE in
  // capitals), with standard output as its output: its status and what it
  // printed.
  std::pair<int, std::string> Make(const std::vector<std::string>& args) {
    lumdelta::Options options;
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); i++) {
      if (args[i] == "MODE") options.modenumber = std::stol(args[++i]);
      else if (args[i] == "VARY") options.vary = std::stol(args[++i]);
      else if (args[i] == "AUTO") options.modenumber = 0;
      else if (args[i] == "DEEP") options.deep = true;
      else if (args[i] == "VERBOSE") options.verbose = true;
      else files.push_back(args[i]);
    }
    if (options.modenumber != 0) options.deep = false;
    EXPECT_EQ(files.size(), 3u);
    files.resize(3);
    lum::Output out{stdout};
    testing::internal::CaptureStdout();
    const int status = lumdelta::LumDelta(files[0].c_str(), files[1].c_str(), files[2].c_str(), options, out, nullptr);
    fflush(stdout);
    return {status, testing::internal::GetCapturedStdout()};
  }

  // Runs `body`, returning the exit status it ended with (-1 when it returned)
  // and what it printed.
  template <typename Body>
  std::pair<int, std::string> Run(Body body) {
    int status = -1;
    testing::internal::CaptureStdout();
    body();
    fflush(stdout);
    return {status, testing::internal::GetCapturedStdout()};
  }
};

// A CompareState whose runs work in a temporary directory of their own, so
// that the driver's file names ("old", "new", "p.pch") stand there.
class CompareInDirectory : public CompareState {
 protected:
  TempDir dir;
  std::string home;

  void SetUp() override {
    CompareState::SetUp();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    home = cwd;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(home.c_str()), 0);
    CompareState::TearDown();
  }
};

}  // namespace lumtest
