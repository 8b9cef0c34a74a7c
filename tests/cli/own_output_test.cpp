// A new file (lumfix) or patch file (lumdelta) that is the program's own
// standard output or error: named as /dev/stdout or /dev/stderr, or as the
// file the output was sent to. The program would write its lines into the
// middle of the data; it refuses before writing anything, says why on the
// other stream, and leaves its inputs as they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_streams.h"

namespace {

const std::string kFixRefusal =
    "lumfix: new file %s is this program's own "
    "output; refused, nothing written.\n";
const std::string kDeltaRefusal =
    "lumdelta: patchfile %s is this program's "
    "own output; refused, nothing written.\n";

std::string Named(std::string line, const std::string& name) { return line.replace(line.find("%s"), 2, name); }

using OwnOutput = lumtest::ProgramStreams;

TEST_F(OwnOutput, IsRefusedBeforeAnythingIsWritten) {
  const struct {
    const char* what;
    bool fix;  // lumfix, else lumdelta
    const char* name;
    const char* out;  // where standard output and error go
    const char* err;
    int status;
    const char* told;  // the file that gets the refusal, with `name` in it
  } cases[] = {
      {"lumfix, /dev/stdout", true, "/dev/stdout", "o", "e", 15, "e"},
      {"lumfix, the file output goes to", true, "o", "o", "e", 15, "e"},
      {"lumfix, /dev/stderr", true, "/dev/stderr", "o", "e", 15, "o"},
      {"lumdelta, /dev/stdout", false, "/dev/stdout", "o", "e", 5, "e"},
      {"lumdelta, the file output goes to", false, "o", "o", "e", 5, "e"},
      {"lumdelta, /dev/stderr", false, "/dev/stderr", "o", "e", 5, "o"},
      {"both streams in one file: told nowhere", true, "/dev/stdout", "o", "o", 15, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> args =
        c.fix ? std::vector<std::string>{"old", "p", c.name} : std::vector<std::string>{"old", "new", c.name};
    const lumtest::RunResult r =
        lumtest::RunProgramToFiles(c.fix ? LUMFIX_PATH : LUMDELTA_PATH, args, dir.path(), c.out, c.err);
    EXPECT_EQ(r.status, c.status);
    const std::string line = Named(c.fix ? kFixRefusal : kDeltaRefusal, c.name);
    for (const char* file : {c.out, c.err})
      EXPECT_EQ(lumtest::ReadFile(dir / file), c.told && file == std::string(c.told) ? line : "") << file;
    EXPECT_EQ(lumtest::ReadFile(dir / "p"), patch);
  }
}

TEST_F(OwnOutput, APipeIsRefusedAndNullStillTakesTheFile) {
  // Standard output is the test's pipe: nothing comes through it.
  lumtest::RunResult r = lumtest::RunProgram(LUMFIX_PATH, {"old", "p", "/dev/stdout"}, dir.path());
  EXPECT_EQ(r.status, 15);
  EXPECT_EQ(r.out, "");
  // /dev/null as both holds nothing to corrupt: the run goes on as before
  // (and fails the new file's checksum, since nothing can be read back).
  r = lumtest::RunProgramToFiles(LUMFIX_PATH, {"old", "p", "/dev/null"}, dir.path(), "/dev/null", "e");
  EXPECT_EQ(r.status, 15);
  EXPECT_EQ(lumtest::ReadFile(dir / "e"), "");
  // A new file of its own is made as always.
  r = lumtest::RunProgramToFiles(LUMFIX_PATH, {"old", "p", "made"}, dir.path(), "o", "e");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(lumtest::ReadFile(dir / "made"), lumtest::ReadFile(dir / "new"));
}

}  // namespace
