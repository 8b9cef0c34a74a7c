// Plain lines (--plain, or TERM=dumb): no cursor movements and no carriage
// returns, the progress figure at most every 10 per cent on lines of their
// own, and the words of the usual transcript.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "patchwriter.h"
#include "runprogram.h"
#include "tempdir.h"

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool IsProgress(const std::string& line) {
  return line.size() == 5 && line.back() == '%' && line.find_first_not_of(" 0123456789%") == std::string::npos;
}

class Plain : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int v = 0; v < 3; v++) {
      std::string text = "$VER: tool 1." + std::to_string(v) + " (17.12.26)\n" + lumtest::Noise(200000, 7);
      for (size_t i = 1000; i < text.size(); i += 997 + size_t(v)) text[i] = char('a' + v);
      versions.push_back(text);
      lumtest::WriteFile(dir / ("v" + std::to_string(v)), text);
    }
  }
  lumtest::RunResult Run(bool fix, const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return lumtest::RunProgram(fix ? LUMFIX_PATH : LUMDELTA_PATH, args, dir.path(), env);
  }
  lumtest::TempDir dir;
  std::vector<std::string> versions;
};

TEST_F(Plain, LumDeltaSaysEveryStageOnALineOfItsOwn) {
  const struct {
    std::vector<std::string> args, env;
  } cases[] = {
      {{"v0", "v2", "p1", "--plain"}, {}},
      {{"--plain", "v1", "v2", "p1", "AUTO"}, {}},
      {{"v0", "v2", "p2", "COMPACT"}, {"TERM=dumb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    const lumtest::RunResult r = Run(false, c.args, c.env);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find_first_of("\x1b\r"), std::string::npos) << r.out;
    // The stages in their order, each once; progress in steps of at least
    // 10, rising within a pass.
    std::vector<std::string> stages;
    int last = -1;
    for (const std::string& line : Lines(r.out)) {
      if (IsProgress(line)) {
        const int percent = std::stoi(line);
        EXPECT_EQ(percent % 10, 0) << line;
        EXPECT_GT(percent, last) << line;
        last = percent;
        continue;
      }
      if (line.rfind(" Pass ", 0) == 0) last = -1;
      if (line == " CRC old..." || line == " CRC new..." || line == " Final check:" || line == " CRC total..." ||
          line == "Finished.")
        stages.push_back(line);
    }
    EXPECT_EQ(last, 100);
    // " CRC old..." comes earlier when the patch file exists.
    if (!stages.empty() && stages.front() == " CRC old...") stages.erase(stages.begin());
    EXPECT_EQ(stages, (std::vector<std::string>{" CRC new...", " Final check:", " CRC total...", "Finished."}));
  }
}

TEST_F(Plain, LumFixEndsEveryPassOnItsOwnLine) {
  ASSERT_EQ(Run(false, {"v0", "v1", "p", "MODE", "1"}).status, 0);
  ASSERT_EQ(Run(false, {"v1", "v2", "p", "MODE", "1"}).status, 0);
  const lumtest::RunResult r = Run(true, {"v0", "p", "out", "RECURSIVE", "--plain"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            " Applying patches to tool 1.0 (17.12.26)... OK\n"
            " Applying patches (pass 2) to tool 1.1 (17.12.26)... OK\n"
            " New file is tool 1.2 (17.12.26)\n");
  EXPECT_EQ(lumtest::ReadFile(dir / "out"), versions[2]);
  // The same under TERM=dumb, and the usual lines without either.
  EXPECT_EQ(Run(true, {"v0", "p", "out2", "RECURSIVE"}, {"TERM=dumb"}).out, r.out);
  EXPECT_NE(Run(true, {"v0", "p", "out3", "RECURSIVE"}, {"TERM=xterm"}).out.find('\x1b'), std::string::npos);
}

}  // namespace
