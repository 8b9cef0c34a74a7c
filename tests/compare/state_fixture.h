// Test fixture for in-process tests of lumdelta's parts: file images as the
// driver loads them (each one byte longer, that byte 0) behind a Sources
// record, the lists or the index built over them, a pass whose lines are
// captured, and the driver run in-process.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "frame.h"
#include "index.h"
#include "lists.h"
#include "lumdelta.h"
#include "pass.h"
#include "seams.h"
#include "sources.h"
#include "streams.h"
#include "tempdir.h"

namespace lumtest {

class CompareState : public ::testing::Test {
 protected:
  void SetUp() override {
    pass.out = &passoutput;
    lumdelta::ResetPass(pass, 3, 10);
  }

  void TearDown() override {
    lum::seams.alloclimit = SIZE_MAX;
    lum::seams.failingallocations = 0;
  }

  // The images the sources point at, each with its zero byte; a test may
  // change their bytes in place.
  std::string oldbytes, newbytes, patchbytes;
  lumdelta::Sources sources;
  lumdelta::PositionLists lists;
  lumdelta::SearchIndex index;
  lum::Output standardoutput{stdout};
  lumdelta::PassOutput passoutput{&standardoutput, "old", "p.pch", false};
  // A walk over the new file: the finders' and encoders' own state.
  lumdelta::Pass pass;

  void Load(const std::string& old, const std::string& neu, const std::string& patch = "") {
    lumdelta::ReleaseFileLists(lists.oldfile);
    lumdelta::ReleaseFileLists(lists.patchfile);
    lumdelta::ReleaseSearchIndex(index);
    const std::string zeros(8, '\0');
    oldbytes = old + zeros;
    newbytes = neu + zeros;
    patchbytes = patch + zeros;
    const auto image = [](const std::string& bytes) {
      return lumdelta::Image{reinterpret_cast<const unsigned char*>(bytes.data()), int32_t(bytes.size() - 8)};
    };
    sources.oldfile = image(oldbytes);
    sources.newfile = image(newbytes);
    sources.patchfile = image(patchbytes);
    sources.lists = nullptr;
    sources.index = nullptr;
    pass.cache = lumdelta::MatchCache{};
    pass.quick.Forget();
  }

  void DropLists() {
    lumdelta::ReleaseFileLists(lists.oldfile);
    lumdelta::ReleaseFileLists(lists.patchfile);
    sources.lists = nullptr;
  }

  // Position lists over the old file and (when it holds its header) the
  // patch file, as the driver builds them; what each file got.
  std::pair<lumdelta::ListsBuilt, lumdelta::ListsBuilt> BuildLists() {
    lumdelta::ReleaseFileLists(lists.oldfile);
    lumdelta::ReleaseFileLists(lists.patchfile);
    const lumdelta::Image& old = sources.oldfile;
    const lumdelta::Image& patch = sources.patchfile;
    const auto oldlists = lumdelta::BuildFileLists(lists.oldfile, old.bytes, 0, old.length);
    auto patchlists = lumdelta::ListsBuilt::None;
    if (patch.length >= 12) patchlists = lumdelta::BuildFileLists(lists.patchfile, patch.bytes, 12, patch.length - 12);
    sources.lists = &lists;
    return {oldlists, patchlists};
  }

  // The search index over the old file and, with `withpatch`, the patch file.
  bool BuildIndex(bool withpatch) {
    sources.index = nullptr;
    if (!lumdelta::BuildSearchIndex(index, sources.oldfile, sources.patchfile, withpatch)) return false;
    sources.index = &index;
    return true;
  }

  // Runs the driver in-process on a command line of lumdelta without the
  // program's name (the three files, MODE n, VARY n, AUTO, DEEP, VERBOSE in
  // capitals), with standard output as its output: its status and what it
  // printed.
  std::pair<int, std::string> Make(const std::vector<std::string>& args, const lumdelta::Tuning& tuning = {}) {
    lumdelta::Options options;
    options.tuning = tuning;
    std::vector<std::string> files;
    bool autocoding = false, deep = false;
    for (size_t i = 0; i < args.size(); i++) {
      if (args[i] == "MODE")
        options.coding = lumdelta::FixedCoding(std::stoi(args[++i]));
      else if (args[i] == "VARY")
        options.vary = std::stol(args[++i]);
      else if (args[i] == "AUTO")
        autocoding = true;
      else if (args[i] == "DEEP")
        deep = true;
      else if (args[i] == "VERBOSE")
        options.verbose = true;
      else
        files.push_back(args[i]);
    }
    if (autocoding) options.coding = deep ? lumdelta::Coding::AutoDeep : lumdelta::Coding::Auto;
    EXPECT_EQ(files.size(), 3u);
    files.resize(3);
    lum::Output out{stdout};
    testing::internal::CaptureStdout();
    const lum::Status status =
        lumdelta::LumDelta(files[0].c_str(), files[1].c_str(), files[2].c_str(), options, out, nullptr);
    fflush(stdout);
    return {int(status), testing::internal::GetCapturedStdout()};
  }

  // What `body` printed on standard output.
  template <typename Body>
  static std::string Printed(Body body) {
    testing::internal::CaptureStdout();
    body();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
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
