// Arguments that no keyword and no file name takes: each gets a line on
// standard error naming the keywords it resembles, while standard output and
// the exit status stay what they are without it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_streams.h"

namespace {

class IgnoredArguments : public lumtest::ProgramStreams {
 protected:
  int serial = 0;

  // Run, with each "OUTPUT" in `args` a fresh name for the file the program
  // writes (a new file or a patch file), named OUTPUT again in its output.
  Ran RunFresh(bool fix, std::vector<std::string> args) {
    const std::string output = "made" + std::to_string(serial++);
    for (std::string& a : args)
      if (a == "OUTPUT") a = output;
    Ran ran = Run(fix, args);
    for (size_t at; (at = ran.out.find(output)) != std::string::npos;) ran.out.replace(at, output.size(), "OUTPUT");
    return ran;
  }
};

TEST_F(IgnoredArguments, AreNamedOnStandardErrorWithTheKeywordsTheyResemble) {
  const struct {
    bool fix;
    std::vector<std::string> args, without;  // with the ignored words and without them
    const char* err;
  } cases[] = {
      {false, {"old", "new", "OUTPUT", "AUTO", "DEPP"}, {"old", "new", "OUTPUT", "AUTO"},
       "lumdelta: argument \"DEPP\" ignored (like DEEP)\n"},
      {false, {"old", "new", "OUTPUT", "MODE1"}, {"old", "new", "OUTPUT"},
       "lumdelta: argument \"MODE1\" ignored (like MODE)\n"},
      {false, {"old", "new", "OUTPUT", "--verbose", "extra"}, {"old", "new", "OUTPUT"},
       "lumdelta: argument \"--verbose\" ignored (like VERBOSE)\nlumdelta: argument \"extra\" ignored\n"},
      {false, {"old", "new", "OUTPUT", "auto", "AUTO"}, {"old", "new", "OUTPUT", "AUTO"},
       "lumdelta: argument \"AUTO\" ignored (AUTO was given before)\n"},
      {true, {"old", "p", "OUTPUT", "--recursive", "-q"}, {"old", "p", "OUTPUT"},
       "lumfix: argument \"--recursive\" ignored (like RECURSIVE)\nlumfix: argument \"-q\" ignored (like QUIET)\n"},
      {true, {"old", "p", "OUTPUT", "QUEIT", "noverison"}, {"old", "p", "OUTPUT"},
       "lumfix: argument \"QUEIT\" ignored (like QUIET)\nlumfix: argument \"noverison\" ignored (like NOVERSION)\n"},
      {true, {"old", "p"}, {"old", "p"}, ""},  // missing arguments: nothing left over
      {true, {"old", "p", "OUTPUT", "RECURSIVE"}, {"old", "p", "OUTPUT", "RECURSIVE"}, ""},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    const Ran with = RunFresh(c.fix, c.args), without = RunFresh(c.fix, c.without);
    EXPECT_EQ(with.err, c.err);
    EXPECT_EQ(with.status, without.status);
    EXPECT_EQ(with.out, without.out);
  }
}

}  // namespace
