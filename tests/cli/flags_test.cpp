// --help, -h and --version of both programs: the built binaries run in a fresh
// directory, standard output compared byte for byte with golden files. The
// flags answer before any file is opened, wherever they stand on the line; any
// other spelling is what it was before (a keyword, or a file name).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "golden.h"
#include "patchwriter.h"
#include "runprogram.h"
#include "tempdir.h"

namespace {

using lumtest::Bytes;

// Expected outputs, by golden file (tests/golden/).
const char* const kDeltaHelp = "lumdelta-help.txt";
const char* const kDeltaVersion = "lumdelta-version.txt";
const char* const kDeltaMissing = "lumdelta-missing-arguments.txt";
const char* const kFixHelp = "lumfix-help.txt";
const char* const kFixVersion = "lumfix-version.txt";
const char* const kFixMissing = "lumfix-missing-arguments.txt";

struct Case {
  std::vector<std::string> args;
  int status;
  const char* golden;  // the expected output
};

class Flags : public ::testing::Test {
 protected:
  lumtest::TempDir dir;

  void Expect(const char* program, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      std::string line = program;
      for (const auto& a : c.args) line += " " + a;
      SCOPED_TRACE(line);
      auto r = lumtest::RunProgram(program, c.args, dir.path());
      EXPECT_EQ(r.status, c.status);
      lumtest::ExpectGolden(c.golden, r.out);
    }
  }
};

// Help and version anywhere on the line, also where they stand for a file or
// a keyword's value; help wins over version, as "?" does. The near misses
// (other case, other spelling) are positional arguments as before.
TEST_F(Flags, AnswerAnywhereAndOnlyWhenSpelledExactly) {
  Expect(LUMDELTA_PATH, {
                            {{"--help"}, 0, kDeltaHelp},
                            {{"-h"}, 0, kDeltaHelp},
                            {{"old", "new", "p.pch", "-h"}, 0, kDeltaHelp},
                            {{"old", "new", "p.pch", "MODE", "--help"}, 0, kDeltaHelp},
                            {{"--version"}, 0, kDeltaVersion},
                            {{"AUTO", "old", "--version", "new"}, 0, kDeltaVersion},
                            {{"--version", "-h"}, 0, kDeltaHelp},
                            {{"--version", "?"}, 0, kDeltaHelp},
                            {{"--HELP"}, 5, kDeltaMissing},
                            {{"-H"}, 5, kDeltaMissing},
                            {{"-help"}, 5, kDeltaMissing},
                            {{"--Version"}, 5, kDeltaMissing},
                            {{"--version=1"}, 5, kDeltaMissing},
                            {{"-v"}, 5, kDeltaMissing},
                        });
  Expect(LUMFIX_PATH, {
                          {{"--help"}, 0, kFixHelp},
                          {{"-h"}, 0, kFixHelp},
                          {{"old", "p", "new", "QUIET", "--help"}, 0, kFixHelp},
                          {{"--version"}, 0, kFixVersion},
                          {{"old", "p", "new", "--version"}, 0, kFixVersion},
                          {{"--version", "--help"}, 0, kFixHelp},
                          {{"--HELP"}, 15, kFixMissing},
                          {{"-H", "x"}, 15, kFixMissing},
                          {{"--versions"}, 15, kFixMissing},
                          {{"-V"}, 15, kFixMissing},
                      });
}

// No file is opened, created or truncated: the new file and the patch file
// named beside the flag stay as they are, and a missing one stays missing.
TEST_F(Flags, OpenNoFile) {
  lumtest::WriteFile(dir / "old", "old bytes");
  lumtest::WriteFile(dir / "new", "new bytes");
  for (const char* flag : {"--help", "-h", "--version"}) {
    auto r = lumtest::RunProgram(LUMDELTA_PATH, {"old", "new", "p.pch", flag}, dir.path());
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_FALSE(lumtest::FileExists(dir / "p.pch")) << flag;
    r = lumtest::RunProgram(LUMFIX_PATH, {"old", "p.pch", "new", flag}, dir.path());
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(lumtest::ReadFile(dir / "new"), "new bytes") << flag;
  }
}

// A file called -h is named by a path; as a bare argument -h is the flag.
TEST_F(Flags, AFileCalledDashHIsNamedByAPath) {
  const Bytes old = "the old version of a file called -h\n", neu = "the new version of a file called -h, longer\n";
  lumtest::WriteFile(dir / "-h", old);
  lumtest::WriteFile(dir / "n", neu);
  auto r = lumtest::RunProgram(LUMDELTA_PATH, {"-h", "n", "p.pch"}, dir.path());
  EXPECT_EQ(r.status, 0);
  lumtest::ExpectGolden(kDeltaHelp, r.out);
  EXPECT_FALSE(lumtest::FileExists(dir / "p.pch"));

  r = lumtest::RunProgram(LUMDELTA_PATH, {"./-h", "n", "p.pch"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind("Working on ./-h\n", 0), 0u) << r.out;
  r = lumtest::RunProgram(LUMFIX_PATH, {"-h", "p.pch", "out"}, dir.path());
  EXPECT_EQ(r.status, 0);
  lumtest::ExpectGolden(kFixHelp, r.out);
  EXPECT_FALSE(lumtest::FileExists(dir / "out"));
  r = lumtest::RunProgram(LUMFIX_PATH, {"./-h", "p.pch", "out", "QUIET"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lumtest::ReadFile(dir / "out"), neu);
}

}  // namespace
