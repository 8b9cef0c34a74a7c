// The library through its C interface (lum.h). Each case runs a program and
// the call that does the same on equal copies of the same files: the status,
// the output (through a callback) and the files left behind must be the
// program's, and the message must be the failure's own line. Then children
// that the caller starts during a call, and calls on several threads at once,
// which must not see each other.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lum.h"
#include "patchwriter.h"
#include "runprogram.h"
#include "tempdir.h"

namespace {

using lumtest::Bytes;

Bytes Version(int n) {
  return "\x7f" "ELF-like header " + std::string(size_t(n), '#') + " $VER: demo " + std::to_string(n) +
         " (1.1.26)\nbody of version " + std::to_string(n) + "\n";
}

lumtest::Entry Step(const Bytes& from, const Bytes& to) {
  size_t common = 0;
  while (common < from.size() && common < to.size() && from[common] == to[common]) common++;
  std::vector<lumtest::Block> blocks;
  if (common > 0) blocks.push_back(lumtest::Match(0, uint32_t(common)));
  blocks.push_back(lumtest::Data(to.substr(common)));
  return lumtest::MakeEntry(from, to, 1, blocks);
}

using lumtest::Noise;

// A revision of seeded bytes.
Bytes Revise(const Bytes& old, uint32_t seed) {
  Bytes out = old;
  for (size_t at = 100; at + 3 < out.size(); at += 700) out.replace(at, 3, Noise(3, seed + uint32_t(at)));
  out.insert(out.size() / 2, Noise(900, seed));
  return out;
}

// The call's output, collected by the callback; `refuse` makes it fail.
struct Collected {
  std::string text;
  bool refuse = false;
};
int Collect(void* context, const char* text, size_t length) {
  auto* c = static_cast<Collected*>(context);
  if (c->refuse) return 1;
  c->text.append(text, length);
  return 0;
}

struct Outcome {
  int status;
  std::string out;
  std::string message;
};

// What a directory holds: a file's bytes, "<dir>" or "<none>".
std::string State(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "<none>";
  if (S_ISDIR(st.st_mode)) return "<dir>";
  return lumtest::ReadFile(path);
}

// Files of a case: name and bytes ("<dir>" makes a directory).
using Files = std::vector<std::pair<std::string, Bytes>>;

class Api : public ::testing::Test {
 protected:
  lumtest::TempDir program, library;
  std::string home;

  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    home = cwd;
  }
  void TearDown() override { ASSERT_EQ(chdir(home.c_str()), 0); }

  void Put(const Files& files) {
    for (const lumtest::TempDir* dir : {&program, &library}) {
      ASSERT_EQ(system(("rm -rf '" + dir->path() + "'/*").c_str()), 0);
      for (const auto& [name, bytes] : files) {
        if (bytes == "<dir>")
          ASSERT_EQ(mkdir((*dir / name).c_str(), 0700), 0);
        else
          lumtest::WriteFile(*dir / name, bytes);
      }
    }
  }

  // Runs `call` in the library's directory with the callback as its output.
  template <typename Call>
  Outcome InLibrary(Call call, bool refuse = false) {
    EXPECT_EQ(chdir(library.path().c_str()), 0);
    Collected collected;
    collected.refuse = refuse;
    const lum_output output{nullptr, Collect, &collected};
    lum_result result;
    const int status = call(&output, &result);
    EXPECT_EQ(chdir(home.c_str()), 0);
    EXPECT_EQ(int(result.status), status);
    return Outcome{status, collected.text, result.message};
  }

  // The program's run and the call agree on everything, and the message is
  // `message`.
  void ExpectSame(const std::string& name, const lumtest::RunResult& run, const Outcome& call,
                  const std::string& message, const std::vector<std::string>& names) {
    EXPECT_EQ(call.status, run.status) << name;
    EXPECT_EQ(call.out, run.out) << name;
    EXPECT_EQ(call.message, message) << name << "\n" << run.out;
    for (const std::string& file : names)
      EXPECT_TRUE(State(library / file) == State(program / file)) << name << ": " << file << " differs";
  }
};

TEST_F(Api, ApplyAsTheProgramDoes) {
  const Bytes a = Version(1), b = Version(2), c = Version(3);
  const Bytes chain = lumtest::BuildPatchFile({Step(a, b), Step(b, c)});
  Bytes corrupt = chain;
  corrupt[30] ^= 1;
  lumtest::Entry wrongcrc = Step(a, b), backwards = Step(b, a);
  wrongcrc.crcnew ^= 1;
  const Bytes circle = lumtest::BuildPatchFile({Step(a, b), backwards});
  struct Case {
    const char* name;
    Files files;
    std::vector<std::string> keywords;
    unsigned flags;
    std::string message;  // empty: success
  };
  const Case cases[] = {
      {"one step", {{"old", a}, {"p", chain}}, {}, 0, ""},
      {"chain, quiet", {{"old", a}, {"p", chain}}, {"RECURSIVE", "QUIET"}, LUM_RECURSIVE | LUM_QUIET, ""},
      {"no version texts", {{"old", a}, {"p", chain}}, {"NOVERSION"}, LUM_NOVERSION, ""},
      {"missing old file", {{"p", chain}, {"new", "precious"}}, {}, 0, "Error while opening old."},
      {"old file a directory", {{"old", "<dir>"}, {"p", chain}}, {}, 0, "File old is not a regular file."},
      {"not a patch file", {{"old", a}, {"p", "PK\x03\x04 zip"}}, {}, 0, "File p is not a LumDelta patchfile."},
      {"older format", {{"old", a}, {"p", "LDX1" + chain.substr(4)}}, {}, 0,
       "File format not supported - please use LumFix version 1.6"},
      {"total checksum", {{"old", a}, {"p", corrupt}}, {}, 0, "Corrupt patchfile p (CRC error)"},
      {"no matching entry", {{"old", c}, {"p", chain}, {"new", "precious"}}, {}, 0, "No matching patches."},
      {"new file is an input", {{"old", a}, {"p", chain}}, {"NEW=p"}, 0,
       "New file p is the old file or the patch file."},
      {"checksum of the result", {{"old", a}, {"p", lumtest::BuildPatchFile({wrongcrc})}}, {}, 0,
       "Patch failed - CRC error in new"},
      {"circular chain", {{"old", a}, {"p", circle}}, {"RECURSIVE"}, LUM_RECURSIVE,
       "Circular reference. Patch aborted."},
  };
  for (const Case& c : cases) {
    Put(c.files);
    std::string newname = "new";
    std::vector<std::string> args;
    for (const std::string& k : c.keywords)
      if (k.rfind("NEW=", 0) == 0) newname = k.substr(4);
    args = {"old", "p", newname};
    for (const std::string& k : c.keywords)
      if (k.rfind("NEW=", 0) != 0) args.push_back(k);
    const auto run = lumtest::RunProgram(LUMFIX_PATH, args, program.path());
    const Outcome call = InLibrary([&](const lum_output* out, lum_result* result) {
      return lum_apply("old", "p", newname.c_str(), c.flags, out, result);
    });
    ExpectSame(c.name, run, call, c.message, {"old", "p", "new"});
    EXPECT_EQ(call.status, c.message.empty() ? LUM_OK : LUM_FAILED) << c.name;
  }
}

TEST_F(Api, InspectAsTheProgramDoes) {
  const Bytes a = Version(1), b = Version(2), c = Version(3);
  const Bytes chain = lumtest::BuildPatchFile({Step(a, b), Step(b, c)});
  Bytes corrupt = chain;
  corrupt[30] ^= 1;
  lum_details details;
  const struct {
    const char* name;
    Bytes patch;
    std::vector<std::string> args;
    std::function<int(const lum_output*, lum_result*)> call;
    std::string message;  // empty: success
    lum_cause cause;
  } cases[] = {
      {"list", chain, {"--list", "p"}, [&](auto o, auto r) { return lum_list("p", o, r, &details); }, "",
       LUM_CAUSE_NONE},
      {"test", chain, {"--test", "p"}, [&](auto o, auto r) { return lum_test("p", o, r, &details); }, "",
       LUM_CAUSE_NONE},
      {"test, damaged", corrupt, {"--test", "p"}, [&](auto o, auto r) { return lum_test("p", o, r, &details); },
       "Corrupt patchfile p (CRC error)", LUM_CAUSE_BAD_PATCH_FILE},
      {"which", chain, {"--which", "old", "p"},
       [&](auto o, auto r) { return lum_which("old", "p", o, r, &details); }, "", LUM_CAUSE_NONE},
      {"which, no entry", chain, {"--which", "p", "p"},
       [&](auto o, auto r) { return lum_which("p", "p", o, r, &details); }, "No matching patches.",
       LUM_CAUSE_NO_MATCHING_ENTRY},
  };
  for (const auto& c : cases) {
    Put({{"old", a}, {"p", c.patch}});
    details = lum_details{sizeof details, LUM_CAUSE_INTERNAL, -1, 0, nullptr, nullptr};
    const auto run = lumtest::RunProgram(LUMFIX_PATH, c.args, program.path());
    const Outcome call = InLibrary(c.call);
    ExpectSame(c.name, run, call, c.message, {"old", "p"});
    EXPECT_EQ(call.status, c.message.empty() ? LUM_OK : LUM_FAILED) << c.name;
    EXPECT_EQ(details.cause, c.cause) << c.name;
  }
  // The same entries as numbers: all, or up to where the function stops.
  Put({{"p", chain}});
  ASSERT_EQ(chdir(library.path().c_str()), 0);
  std::vector<lum_entry> entries;
  const auto collect = [](void* context, const lum_entry* e) {
    static_cast<std::vector<lum_entry>*>(context)->push_back(*e);
    return 0;
  };
  EXPECT_EQ(lum_entries("p", collect, &entries, nullptr, nullptr), LUM_OK);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].number, 2u);
  EXPECT_EQ(entries[1].filesize, b.size());
  EXPECT_EQ(entries[1].crcold, lumtest::Crc(b));
  EXPECT_EQ(entries[1].crcnew, lumtest::Crc(c));
  EXPECT_EQ(entries[1].type, 1u);
  const auto first = [](void* context, const lum_entry*) { return ++*static_cast<int*>(context); };
  int calls = 0;
  EXPECT_EQ(lum_entries("p", first, &calls, nullptr, nullptr), LUM_OK);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(lum_entries("gone", collect, &entries, nullptr, nullptr), LUM_FAILED);
  EXPECT_EQ(lum_entries("p", nullptr, nullptr, nullptr, nullptr), LUM_USAGE);
  ASSERT_EQ(chdir(home.c_str()), 0);
  for (const auto& refused :
       {lum_list(nullptr, nullptr, nullptr, nullptr), lum_test(nullptr, nullptr, nullptr, nullptr),
        lum_which(nullptr, "p", nullptr, nullptr, nullptr), lum_which("old", nullptr, nullptr, nullptr, nullptr)})
    EXPECT_EQ(refused, LUM_USAGE);
}

// The cause of each kind of failure, the system's error number where there
// is one, the warning for identical files, and a caller's smaller record.
TEST_F(Api, DetailsSayWhyACallFailed) {
  const Bytes a = Version(1), b = Version(2);
  const Bytes patch = lumtest::BuildPatchFile({Step(a, b)});
  Put({{"a", a}, {"b", b}, {"p", patch}, {"later", "LDX7" + patch.substr(4)}, {"junk", "not a patch file"}});
  lum_details details;
  const lum_make_options quick = {LUM_CODING_QUICK, 0, 0, 0};
  const struct {
    const char* name;
    std::function<int(const lum_output*, lum_result*)> call;
    lum_cause cause;
    int error;
    unsigned warnings;
  } cases[] = {
      {"applied", [&](auto o, auto r) { return lum_apply_detailed("a", "p", "n1", 0, o, r, &details); },
       LUM_CAUSE_NONE, 0, 0},
      {"no entry", [&](auto o, auto r) { return lum_apply_detailed("b", "p", "n2", 0, o, r, &details); },
       LUM_CAUSE_NO_MATCHING_ENTRY, 0, 0},
      {"no old file", [&](auto o, auto r) { return lum_apply_detailed("gone", "p", "n3", 0, o, r, &details); },
       LUM_CAUSE_CANNOT_OPEN, ENOENT, 0},
      {"not a patch file", [&](auto o, auto r) { return lum_apply_detailed("a", "junk", "n4", 0, o, r, &details); },
       LUM_CAUSE_BAD_PATCH_FILE, 0, 0},
      {"later format", [&](auto o, auto r) { return lum_apply_detailed("a", "later", "n5", 0, o, r, &details); },
       LUM_CAUSE_UNSUPPORTED_FORMAT, 0, 0},
      {"usage", [&](auto o, auto r) { return lum_apply_detailed(nullptr, "p", "n6", 0, o, r, &details); },
       LUM_CAUSE_USAGE, 0, 0},
      {"entry exists", [&](auto o, auto r) { return lum_make_detailed("a", "b", "p", &quick, 0, o, r, &details); },
       LUM_CAUSE_ENTRY_EXISTS, 0, 0},
      {"identical files", [&](auto o, auto r) { return lum_make_detailed("b", "b", "q", &quick, 0, o, r, &details); },
       LUM_CAUSE_NONE, 0, LUM_WARNING_IDENTICAL_FILES},
  };
  for (const auto& c : cases) {
    details = lum_details{sizeof details, LUM_CAUSE_INTERNAL, -1, 99, nullptr, nullptr};
    InLibrary(c.call);
    EXPECT_EQ(details.cause, c.cause) << c.name;
    EXPECT_EQ(details.error, c.error) << c.name;
    EXPECT_EQ(details.warnings, c.warnings) << c.name;
  }
  // A record from an older caller: what lies behind its size stays as it was.
  details = lum_details{offsetof(lum_details, error), LUM_CAUSE_INTERNAL, -1, 99, nullptr, nullptr};
  EXPECT_EQ(chdir(library.path().c_str()), 0);
  EXPECT_EQ(lum_apply_detailed("gone", "p", "n7", 0, nullptr, nullptr, &details), LUM_FAILED);
  EXPECT_EQ(chdir(home.c_str()), 0);
  EXPECT_EQ(details.cause, LUM_CAUSE_CANNOT_OPEN);
  EXPECT_EQ(details.error, -1);
  EXPECT_EQ(details.warnings, 99u);
  EXPECT_STREQ(lum_version(), LUM_VERSION_TEXT);
}

// The progress function: what it was told, and the event it cancels at.
struct Watched {
  std::vector<lum_progress> events;
  lum_stage cancelat = lum_stage(0);
};
int Watch(void* context, const lum_progress* progress) {
  auto* w = static_cast<Watched*>(context);
  w->events.push_back(*progress);
  return progress->stage == w->cancelat ? 1 : 0;
}

TEST_F(Api, ProgressInNumbersAndCancellation) {
  const Bytes old = Noise(60000, 3), neu = Revise(old, 4);
  const Bytes a = Version(1), b = Version(2), c = Version(3);
  const Bytes chain = lumtest::BuildPatchFile({Step(a, b), Step(b, c)});
  Put({{"old", old}, {"new", neu}, {"a", a}, {"chain", chain}, {"precious", "keep me"}});
  ASSERT_EQ(chdir(library.path().c_str()), 0);
  Watched w;
  lum_details details = {sizeof details, LUM_CAUSE_NONE, 0, 0, Watch, &w};
  const lum_make_options automatic = {LUM_CODING_AUTO, 0, 0, 0};

  // AUTO: reading, then each of its four passes rising to the end, then finishing.
  EXPECT_EQ(lum_make_detailed("old", "new", "p", &automatic, 0, nullptr, nullptr, &details), LUM_OK);
  ASSERT_FALSE(w.events.empty());
  EXPECT_EQ(w.events.front().stage, LUM_STAGE_READING);
  EXPECT_EQ(w.events.back().stage, LUM_STAGE_FINISHING);
  std::map<int, int> percent;  // the last figure of each pass
  for (const lum_progress& e : w.events) {
    if (e.stage != LUM_STAGE_ENCODING) continue;
    EXPECT_EQ(e.passes, 4);
    EXPECT_GT(e.percent, percent.count(e.pass) ? percent[e.pass] : -1) << "pass " << e.pass;
    EXPECT_LE(e.percent, 100);
    percent[e.pass] = e.percent;
  }
  EXPECT_EQ(percent.size(), 4u);
  const Bytes made = State(library / "p");

  // RECURSIVE: each pass applied, then verified.
  w = Watched{};
  EXPECT_EQ(lum_apply_detailed("a", "chain", "out", LUM_RECURSIVE, nullptr, nullptr, &details), LUM_OK);
  std::vector<std::pair<int, int>> seen;
  for (const lum_progress& e : w.events) seen.emplace_back(int(e.stage), e.pass);
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{
                      {LUM_STAGE_APPLYING, 1}, {LUM_STAGE_VERIFIED, 1}, {LUM_STAGE_APPLYING, 2}, {LUM_STAGE_VERIFIED, 2}}));
  EXPECT_EQ(State(library / "out"), c);

  // Cancelled: as an interrupted run, with nothing lost.
  const struct {
    const char* name;
    lum_stage at;
    std::function<int(lum_details*)> call;
    std::vector<std::pair<std::string, Bytes>> after;  // files and what they hold after the call
  } cases[] = {
      {"appending, while encoding", LUM_STAGE_ENCODING,
       [&](lum_details* d) { return lum_make_detailed("a", "new", "p", &automatic, 0, nullptr, nullptr, d); },
       {{"p", made}}},
      {"creating, while reading", LUM_STAGE_READING,
       [&](lum_details* d) { return lum_make_detailed("old", "new", "q", nullptr, 0, nullptr, nullptr, d); },
       {{"q", "<none>"}}},
      {"applying, before the new file", LUM_STAGE_APPLYING,
       [&](lum_details* d) { return lum_apply_detailed("a", "chain", "precious", 0, nullptr, nullptr, d); },
       {{"precious", "keep me"}}},
      {"applying, once verified", LUM_STAGE_VERIFIED,
       [&](lum_details* d) { return lum_apply_detailed("a", "chain", "out2", LUM_RECURSIVE, nullptr, nullptr, d); },
       {{"out2", "<none>"}}},
  };
  for (const auto& k : cases) {
    w = Watched{};
    w.cancelat = k.at;
    details.cause = LUM_CAUSE_NONE;
    EXPECT_EQ(k.call(&details), LUM_FAILED) << k.name;
    EXPECT_EQ(details.cause, LUM_CAUSE_INTERRUPTED) << k.name;
    EXPECT_EQ(w.events.back().stage, k.at) << k.name << ": told after it cancelled";
    for (const auto& [file, bytes] : k.after) EXPECT_EQ(State(library / file), bytes) << k.name << ": " << file;
  }
  lum_result result;
  w = Watched{};
  w.cancelat = LUM_STAGE_APPLYING;
  lum_apply_detailed("a", "chain", "out3", 0, nullptr, &result, &details);
  EXPECT_STREQ(result.message, "Interrupted.");
  // A caller's record without the progress fields: nothing is called.
  w = Watched{};
  details.size = offsetof(lum_details, progress);
  EXPECT_EQ(lum_apply_detailed("a", "chain", "out4", 0, nullptr, nullptr, &details), LUM_OK);
  EXPECT_TRUE(w.events.empty());
  ASSERT_EQ(chdir(home.c_str()), 0);
}

TEST_F(Api, MakeAsTheProgramDoes) {
  const Bytes old = Noise(30000, 1), neu = Revise(old, 2);
  const Bytes other = lumtest::BuildPatchFile({Step(Version(1), Version(2))});
  const Bytes held = lumtest::BuildPatchFile({Step(old, neu)});
  Bytes corrupt = other;
  corrupt[30] ^= 1;
  struct Case {
    const char* name;
    Files files;
    std::vector<std::string> options;  // lumdelta's, and the same as a lum_make_options
    lum_make_options choice;
    std::vector<std::string> env;
    std::string message;
  };
  const Files fresh = {{"old", old}, {"new", neu}};
  const Files existing = {{"old", old}, {"new", neu}, {"p.pch", other}};
  const Case cases[] = {
      {"quick mode, new patch file", fresh, {}, {LUM_CODING_QUICK, 0, 0, 0}, {}, ""},
      {"MODE 2 VARY 1 VERBOSE, appended", existing, {"MODE", "2", "VARY", "1", "VERBOSE"},
       {LUM_CODING_MODE, 2, 1, 1}, {}, ""},
      {"AUTO VERBOSE", existing, {"AUTO", "VERBOSE"}, {LUM_CODING_AUTO, 0, 0, 1}, {}, ""},
      {"AUTO DEEP", fresh, {"AUTO", "DEEP"}, {LUM_CODING_AUTO_DEEP, 0, 0, 0}, {}, ""},
      {"missing old file", {{"new", neu}}, {}, {LUM_CODING_QUICK, 0, 0, 0}, {}, "Error while opening old."},
      {"patch file a directory", {{"old", old}, {"new", neu}, {"p.pch", "<dir>"}}, {}, {LUM_CODING_QUICK, 0, 0, 0},
       {}, "File p.pch is not a regular file."},
      {"entry already there", {{"old", old}, {"new", neu}, {"p.pch", held}}, {"MODE", "1"},
       {LUM_CODING_MODE, 1, 0, 0}, {}, "Patches for old already in p.pch."},
      {"not a patch file", {{"old", old}, {"new", neu}, {"p.pch", "GIF89a and more"}}, {},
       {LUM_CODING_QUICK, 0, 0, 0}, {}, "File p.pch is not a LumDelta patchfile."},
      {"total checksum", {{"old", old}, {"new", neu}, {"p.pch", corrupt}}, {}, {LUM_CODING_QUICK, 0, 0, 0}, {},
       "Bad patchfile (CRC error)."},
      {"no temporary file", fresh, {"AUTO"}, {LUM_CODING_AUTO, 0, 0, 0}, {"TMPDIR=/nonexistent/dir"},
       "Cannot open temporary file."},
      // After the append began: the patch file goes back to its bytes.
      {"no temporary file, appending", existing, {"AUTO"}, {LUM_CODING_AUTO, 0, 0, 0}, {"TMPDIR=/nonexistent/dir"},
       "Cannot open temporary file."},
  };
  for (const Case& c : cases) {
    Put(c.files);
    std::vector<std::string> args = {"old", "new", "p.pch"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto run = lumtest::RunProgram(LUMDELTA_PATH, args, program.path(), c.env);
    const char* tmpdir = getenv("TMPDIR");
    const std::string saved = tmpdir ? tmpdir : "";
    for (const std::string& e : c.env) setenv("TMPDIR", e.substr(7).c_str(), 1);
    const Outcome call = InLibrary([&](const lum_output* out, lum_result* result) {
      return lum_make("old", "new", "p.pch", &c.choice, out, result);
    });
    if (!c.env.empty()) {
      if (tmpdir) setenv("TMPDIR", saved.c_str(), 1);
      else unsetenv("TMPDIR");
    }
    ExpectSame(c.name, run, call, c.message, {"old", "new", "p.pch"});
    if (!c.message.empty()) {
      for (const auto& [name, bytes] : c.files) {
        if (name == "p.pch") {
          EXPECT_TRUE(State(library / name) == bytes) << c.name << ": the patch file changed";
        }
      }
    }
    if (c.message.empty()) {
      // The entry the call appended rebuilds the new file.
      EXPECT_EQ(chdir(library.path().c_str()), 0);
      EXPECT_EQ(lum_apply("old", "p.pch", "out", LUM_QUIET, nullptr, nullptr), LUM_OK) << c.name;
      EXPECT_EQ(chdir(home.c_str()), 0);
      EXPECT_EQ(lumtest::ReadFile(library / "out"), neu) << c.name;
    }
  }
}

// What only the library meets: a coding that does not exist, output that a
// callback refuses, and null output and result.
TEST_F(Api, CallerChoices) {
  const Bytes old = Noise(5000, 3), neu = Revise(old, 4);
  Put({{"old", old}, {"new", neu}});
  const lum_make_options mode7 = {LUM_CODING_MODE, 7, 0, 0};
  Outcome call = InLibrary([&](const lum_output* out, lum_result* result) {
    return lum_make("old", "new", "p.pch", &mode7, out, result);
  });
  EXPECT_EQ(call.status, LUM_USAGE);
  EXPECT_EQ(call.message, "Mode 7 not available: use 1 to 4.");
  EXPECT_EQ(call.out, "Mode 7 not available: use 1 to 4.\n");
  EXPECT_EQ(State(library / "p.pch"), "<none>");

  // A refused output fails the call as a closed pipe fails the program: the
  // patch file it created goes, and a new file it began is removed.
  call = InLibrary([&](const lum_output* out, lum_result* result) {
    return lum_make("old", "new", "p.pch", nullptr, out, result);
  }, true);
  EXPECT_EQ(call.status, LUM_FAILED);
  EXPECT_EQ(call.message, "Error while writing output.");
  EXPECT_EQ(State(library / "p.pch"), "<none>");

  EXPECT_EQ(chdir(library.path().c_str()), 0);
  EXPECT_EQ(lum_make("old", "new", "p.pch", nullptr, nullptr, nullptr), LUM_OK);
  EXPECT_EQ(chdir(home.c_str()), 0);
  call = InLibrary([&](const lum_output* out, lum_result* result) {
    return lum_apply("old", "p.pch", "out", 0, out, result);
  }, true);
  EXPECT_EQ(call.status, LUM_FAILED);
  EXPECT_EQ(call.message, "Error while writing output.");
  EXPECT_EQ(State(library / "out"), "<none>");

  call = InLibrary([&](const lum_output*, lum_result* result) {
    return lum_apply("old", "p.pch", "out", 0, nullptr, result);
  });
  EXPECT_EQ(call.status, LUM_OK);
  EXPECT_EQ(call.message, "");
  EXPECT_EQ(State(library / "out"), neu);
}

// The targets of the descriptors that `ls -l /proc/self/fd` finds in a child
// started now, which inherits every descriptor not marked close-on-exec.
std::vector<std::string> ChildDescriptorTargets() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {"<no pipe>"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  const char* argv[] = {"ls", "-l", "/proc/self/fd", nullptr};
  pid_t pid;
  const int rc = posix_spawnp(&pid, "ls", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string listing;
  char chunk[4096];
  for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) listing.append(chunk, size_t(n));
  close(fds[0]);
  if (rc != 0) return {"<ls not started>"};
  int status;
  waitpid(pid, &status, 0);
  std::vector<std::string> targets;
  for (size_t at = 0; (at = listing.find(" -> ", at)) != std::string::npos;) {
    const size_t end = listing.find('\n', at);
    targets.push_back(listing.substr(at + 4, end - at - 4));
    at = end;
  }
  if (targets.empty()) targets.push_back("<no descriptors listed>");
  return targets;
}

// The targets of this process's own descriptors.
std::vector<std::string> OwnDescriptorTargets() {
  std::vector<std::string> targets;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return targets;
  while (const dirent* e = readdir(fds)) {
    char target[PATH_MAX];
    const ssize_t n = readlinkat(dirfd(fds), e->d_name, target, sizeof target);
    if (n > 0) targets.emplace_back(target, size_t(n));
  }
  closedir(fds);
  return targets;
}

// An output callback that starts a child at every piece of output: what the
// call held open in the test's directory then, and what the child got of it.
struct Spawner {
  std::string dir;  // links resolved, as /proc shows it
  std::mutex lock;
  std::set<std::string> held, leaked;
  int outputs = 0;

  // A name in the directory, every temporary file as "<temporary>"; empty
  // for what lies elsewhere.
  std::string Ours(const std::string& target) const {
    if (target == dir) return ".";
    if (target.compare(0, dir.size() + 1, dir + "/") != 0) return "";
    const std::string name = target.substr(dir.size() + 1);
    return name.compare(0, 4, "tmp/") == 0 ? "<temporary>" : name;
  }
};

int SpawnAtOutput(void* context, const char*, size_t) {
  auto* s = static_cast<Spawner*>(context);
  std::lock_guard<std::mutex> hold(s->lock);
  s->outputs++;
  for (const std::string& target : OwnDescriptorTargets())
    if (!s->Ours(target).empty()) s->held.insert(s->Ours(target));
  for (const std::string& target : ChildDescriptorTargets())
    if (target[0] == '<' || !s->Ours(target).empty()) s->leaked.insert(target);
  return 0;
}

// A program that starts a child during a call (here at every output) leaves
// it none of the call's files: not the inputs, not the patch file with its
// lock, which would make every later run wait for the child, not the new
// file or the temporary files.
TEST(ApiChildren, InheritNoDescriptorOfACall) {
  lumtest::TempDir dir;
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(dir.path().c_str(), resolved), nullptr);
  ASSERT_EQ(mkdir((dir / "tmp").c_str(), 0700), 0);
  const char* tmpdir = getenv("TMPDIR");
  const std::string saved = tmpdir ? tmpdir : "";
  setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  const Bytes v1 = Noise(30000, 5), v2 = Revise(v1, 6), v3 = Revise(v2, 7);
  lumtest::WriteFile(dir / "v1", v1);
  lumtest::WriteFile(dir / "v2", v2);
  lumtest::WriteFile(dir / "v3", v3);
  const std::string patch = dir / "p.pch";

  // AUTO: passes into temporary files; then an entry appended.
  Spawner make;
  make.dir = resolved;
  const lum_output makeoutput{nullptr, SpawnAtOutput, &make};
  const lum_make_options automatic = {LUM_CODING_AUTO, 0, 0, 0};
  EXPECT_EQ(lum_make((dir / "v1").c_str(), (dir / "v2").c_str(), patch.c_str(), &automatic, &makeoutput, nullptr),
            LUM_OK);
  EXPECT_EQ(lum_make((dir / "v2").c_str(), (dir / "v3").c_str(), patch.c_str(), nullptr, &makeoutput, nullptr),
            LUM_OK);

  // RECURSIVE: the first pass's result handed over in a temporary file.
  Spawner apply;
  apply.dir = resolved;
  const lum_output applyoutput{nullptr, SpawnAtOutput, &apply};
  EXPECT_EQ(lum_apply((dir / "v1").c_str(), patch.c_str(), (dir / "out").c_str(), LUM_RECURSIVE, &applyoutput,
                      nullptr),
            LUM_OK);
  EXPECT_EQ(lumtest::ReadFile(dir / "out"), v3);
  if (tmpdir)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");

  // The children were started while the files were open.
  for (const char* name : {"v1", "v2", "v3", "p.pch", "<temporary>"})
    EXPECT_EQ(make.held.count(name), 1u) << "lum_make never had " << name << " open at an output";
  for (const char* name : {"v1", "p.pch", "out", "<temporary>"})
    EXPECT_EQ(apply.held.count(name), 1u) << "lum_apply never had " << name << " open at an output";
  for (const Spawner* s : {&make, &apply}) {
    EXPECT_GT(s->outputs, 2);
    for (const std::string& target : s->leaked) ADD_FAILURE() << "a child holds " << target;
  }
}

// Arguments the library cannot take: a null name, a coding outside the
// enumeration (stored as the int a C caller may put there), a mode outside 1
// to 4. Each is refused with the usage status and its message, printed and
// reported, and no file is touched. Names are checked before the coding.
TEST_F(Api, RefusedArguments) {
  const Bytes old = Noise(5000, 5), neu = Revise(old, 6);
  const Bytes patch = lumtest::BuildPatchFile({Step(Version(1), Version(2))});
  Put({{"old", old}, {"new", neu}, {"p.pch", patch}});
  const auto options = [](int coding, int mode) {
    lum_make_options o{LUM_CODING_QUICK, mode, 0, 0};
    memcpy(&o.coding, &coding, sizeof coding);
    return o;
  };
  const auto apply = [](const char* a, const char* b, const char* c) {
    return [=](const lum_output* out, lum_result* result) { return lum_apply(a, b, c, 0, out, result); };
  };
  const auto make = [](const char* a, const char* b, const char* c, lum_make_options o) {
    return [=](const lum_output* out, lum_result* result) { return lum_make(a, b, c, &o, out, result); };
  };
  const lum_make_options quick = options(LUM_CODING_QUICK, 0);
  const struct {
    const char* name;
    std::function<int(const lum_output*, lum_result*)> call;
    std::string message;
  } cases[] = {
      {"apply, no old file", apply(nullptr, "p.pch", "out"), "No name given for the old file."},
      {"apply, no patch file", apply("old", nullptr, "out"), "No name given for the patch file."},
      {"apply, no new file", apply("old", "p.pch", nullptr), "No name given for the new file."},
      {"apply, no names", apply(nullptr, nullptr, nullptr), "No name given for the old file."},
      {"make, no old file", make(nullptr, "new", "made.pch", quick), "No name given for the old file."},
      {"make, no new file", make("old", nullptr, "made.pch", quick), "No name given for the new file."},
      {"make, no patch file", make("old", "new", nullptr, quick), "No name given for the patch file."},
      {"make, no name and no coding", make("old", "new", nullptr, options(99, 0)),
       "No name given for the patch file."},
      {"coding 99", make("old", "new", "made.pch", options(99, 0)), "Coding 99 not available: use 0 to 5."},
      {"coding 6", make("old", "new", "made.pch", options(6, 0)), "Coding 6 not available: use 0 to 5."},
      {"coding -1", make("old", "new", "made.pch", options(-1, 2)), "Coding -1 not available: use 0 to 5."},
      {"mode 0", make("old", "new", "made.pch", options(LUM_CODING_MODE, 0)), "Mode 0 not available: use 1 to 4."},
      {"mode 5", make("old", "new", "p.pch", options(LUM_CODING_MODE, 5)), "Mode 5 not available: use 1 to 4."},
      {"mode -2147483648", make("old", "new", "made.pch", options(LUM_CODING_MODE, INT_MIN)),
       "Mode -2147483648 not available: use 1 to 4."},
  };
  for (const auto& c : cases) {
    const Outcome call = InLibrary(c.call);
    EXPECT_EQ(call.status, LUM_USAGE) << c.name;
    EXPECT_EQ(call.message, c.message) << c.name;
    EXPECT_EQ(call.out, c.message + "\n") << c.name;
    EXPECT_TRUE(State(library / "old") == old && State(library / "new") == neu && State(library / "p.pch") == patch)
        << c.name << ": an input changed";
    EXPECT_EQ(State(library / "out"), "<none>") << c.name;
    EXPECT_EQ(State(library / "made.pch"), "<none>") << c.name;
    // Without output and result: the same status, nothing printed anywhere.
    EXPECT_EQ(chdir(library.path().c_str()), 0);
    EXPECT_EQ(c.call(nullptr, nullptr), LUM_USAGE) << c.name;
    EXPECT_EQ(chdir(home.c_str()), 0);
  }
}

// An output callback that calls the library again on the same thread: the
// inner make and apply (on files larger than the working buffer) succeed,
// and the outer call goes on with its own buffer to the right file.
TEST(ApiNested, CallbackCallsTheLibraryAgain) {
  lumtest::TempDir dir;
  const Bytes old = Noise(600000, 21), neu = Revise(old, 22);
  const Bytes innerold = Noise(700000, 23), innernew = Revise(innerold, 24);
  lumtest::WriteFile(dir / "old", old);
  lumtest::WriteFile(dir / "new", neu);
  lumtest::WriteFile(dir / "innerold", innerold);
  lumtest::WriteFile(dir / "innernew", innernew);
  ASSERT_EQ(lum_make((dir / "old").c_str(), (dir / "new").c_str(), (dir / "p.pch").c_str(), nullptr, nullptr,
                     nullptr),
            LUM_OK);
  struct Nesting {
    const lumtest::TempDir* dir;
    int calls = 0;  // callbacks seen; the inner calls run at the first
    lum_status made = LUM_FAILED, applied = LUM_FAILED;
  };
  const auto nest = [](void* context, const char*, size_t) {
    auto* n = static_cast<Nesting*>(context);
    if (n->calls++ > 0) return 0;
    const lumtest::TempDir& d = *n->dir;
    remove((d / "inner.pch").c_str());
    const lum_make_options mode2 = {LUM_CODING_MODE, 2, 0, 0};
    n->made = lum_make((d / "innerold").c_str(), (d / "innernew").c_str(), (d / "inner.pch").c_str(), &mode2,
                       nullptr, nullptr);
    n->applied =
        lum_apply((d / "innerold").c_str(), (d / "inner.pch").c_str(), (d / "innerout").c_str(), 0, nullptr, nullptr);
    return 0;
  };
  const struct {
    const char* name;
    std::function<lum_status(const lum_output*)> call;
    std::function<bool()> right;  // the outer call's file is what it should be
  } cases[] = {
      {"apply",
       [&](const lum_output* out) {
         return lum_apply((dir / "old").c_str(), (dir / "p.pch").c_str(), (dir / "out").c_str(), 0, out, nullptr);
       },
       [&] { return lumtest::ReadFile(dir / "out") == neu; }},
      {"make",
       [&](const lum_output* out) {
         remove((dir / "made.pch").c_str());
         return lum_make((dir / "new").c_str(), (dir / "old").c_str(), (dir / "made.pch").c_str(), nullptr, out,
                         nullptr);
       },
       [&] {
         return lum_apply((dir / "new").c_str(), (dir / "made.pch").c_str(), (dir / "remade").c_str(), 0, nullptr,
                          nullptr) == LUM_OK &&
                lumtest::ReadFile(dir / "remade") == old;
       }},
  };
  for (const auto& c : cases) {
    Nesting n{&dir};
    const lum_output output{nullptr, nest, &n};
    EXPECT_EQ(c.call(&output), LUM_OK) << c.name;
    EXPECT_GT(n.calls, 1) << c.name;
    EXPECT_EQ(n.made, LUM_OK) << c.name;
    EXPECT_EQ(n.applied, LUM_OK) << c.name;
    EXPECT_TRUE(lumtest::ReadFile(dir / "innerout") == innernew) << c.name;
    EXPECT_TRUE(c.right()) << c.name;
  }
}

// Applies on different files at once, with makes on other files beside them:
// each call gets its own result, output and files, as if it ran alone.
TEST(ApiThreads, AppliesAtOnce) {
  constexpr int Files = 6, Rounds = 3;
  lumtest::TempDir dir;
  std::vector<Bytes> olds, news;
  std::vector<std::string> alone(Files);
  for (int i = 0; i < Files; i++) {
    olds.push_back(Noise(20000 + 3000 * size_t(i), uint32_t(10 + i)));
    news.push_back(Revise(olds.back(), uint32_t(20 + i)));
    const std::string n = std::to_string(i);
    lumtest::WriteFile(dir / ("old" + n), olds[size_t(i)]);
    lumtest::WriteFile(dir / ("new" + n), news[size_t(i)]);
    const lum_make_options mode1 = {LUM_CODING_MODE, 1, 0, 0};
    ASSERT_EQ(lum_make((dir / ("old" + n)).c_str(), (dir / ("new" + n)).c_str(), (dir / ("p" + n)).c_str(), &mode1,
                       nullptr, nullptr),
              LUM_OK);
    // What the apply prints when it runs alone.
    Collected c;
    const lum_output out{nullptr, Collect, &c};
    ASSERT_EQ(lum_apply((dir / ("old" + n)).c_str(), (dir / ("p" + n)).c_str(), (dir / ("alone" + n)).c_str(), 0,
                        &out, nullptr),
              LUM_OK);
    alone[size_t(i)] = c.text;
  }
  std::vector<std::string> failures(Files + 2);
  std::vector<std::thread> threads;
  for (int i = 0; i < Files; i++)
    threads.emplace_back([&, i] {
      const std::string n = std::to_string(i);
      for (int round = 0; round < Rounds; round++) {
        const std::string target = dir / ("out" + n + "-" + std::to_string(round));
        Collected c;
        const lum_output out{nullptr, Collect, &c};
        lum_result result;
        const lum_status status =
            lum_apply((dir / ("old" + n)).c_str(), (dir / ("p" + n)).c_str(), target.c_str(), 0, &out, &result);
        if (status != LUM_OK || result.message[0] != 0 || c.text != alone[size_t(i)] ||
            lumtest::ReadFile(target) != news[size_t(i)])
          failures[size_t(i)] += "apply " + n + " round " + std::to_string(round) + ": " + result.message + "\n";
        // A failing apply beside the others: its message, and no new file.
        const std::string other = dir / ("none" + n);
        lum_result refused;
        if (lum_apply((dir / ("new" + n)).c_str(), (dir / ("p" + n)).c_str(), other.c_str(), LUM_QUIET, nullptr,
                      &refused) != LUM_FAILED ||
            std::string(refused.message) != "No matching patches." || lumtest::FileExists(other))
          failures[size_t(i)] += "refused apply " + n + ": " + refused.message + "\n";
      }
    });
  // Makes while the applies run.
  for (int k = 0; k < 2; k++)
    threads.emplace_back([&, k] {
      const std::string n = std::to_string(k);
      const lum_make_options automatic = {LUM_CODING_AUTO, 0, 0, 0};
      const std::string patch = dir / ("made" + n);
      if (lum_make((dir / ("old" + n)).c_str(), (dir / ("new" + n)).c_str(), patch.c_str(), &automatic, nullptr,
                   nullptr) != LUM_OK ||
          lum_apply((dir / ("old" + n)).c_str(), patch.c_str(), (dir / ("remade" + n)).c_str(), LUM_QUIET, nullptr,
                    nullptr) != LUM_OK ||
          lumtest::ReadFile(dir / ("remade" + n)) != news[size_t(k)])
        failures[size_t(Files + k)] = "make " + n + " failed\n";
    });
  for (std::thread& t : threads) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

// Makes on different files at once, in every coding, appending to patch files
// that hold entries and failing beside each other: each call's status,
// message, output and patch file are those of the same call made alone.
TEST(ApiThreads, MakesAtOnce) {
  const struct {
    lum_make_options options;
    bool existing;  // the patch file already holds an entry for another old file
    bool refused;   // ... for this old file: status 5, the patch file unchanged
  } cases[] = {
      {{LUM_CODING_QUICK, 0, 0, 0}, false, false},     {{LUM_CODING_MODE, 1, 0, 0}, true, false},
      {{LUM_CODING_MODE, 2, 1, 0}, false, false},      {{LUM_CODING_MODE, 3, 0, 0}, true, false},
      {{LUM_CODING_MODE, 4, -1, 1}, false, false},     {{LUM_CODING_AUTO, 0, 0, 0}, true, false},
      {{LUM_CODING_AUTO_DEEP, 0, 0, 1}, false, false}, {{LUM_CODING_MODE, 1, 0, 0}, true, true},
  };
  constexpr size_t Count = sizeof cases / sizeof cases[0];
  lumtest::TempDir alone, together;
  for (const lumtest::TempDir* dir : {&alone, &together})
    for (size_t i = 0; i < Count; i++) {
      const std::string n = std::to_string(i);
      const Bytes old = Noise(30000 + 5000 * i, uint32_t(40 + i));
      lumtest::WriteFile(*dir / ("old" + n), old);
      lumtest::WriteFile(*dir / ("new" + n), Revise(old, uint32_t(60 + i)));
      if (cases[i].existing) {
        const Bytes other = cases[i].refused ? old : Noise(9000, uint32_t(80 + i));
        lumtest::WriteFile(*dir / ("p" + n), lumtest::BuildPatchFile({Step(other, Revise(other, 7))}));
      }
    }
  struct Made {
    lum_status status;
    std::string message, out;
  };
  const auto make = [&](const lumtest::TempDir& dir, size_t i) {
    const std::string n = std::to_string(i);
    Collected c;
    const lum_output out{nullptr, Collect, &c};
    lum_result result;
    const lum_status status = lum_make((dir / ("old" + n)).c_str(), (dir / ("new" + n)).c_str(),
                                       (dir / ("p" + n)).c_str(), &cases[i].options, &out, &result);
    // The same text whichever directory the files stand in.
    const auto named = [&](std::string text) {
      for (size_t at; (at = text.find(dir.path())) != std::string::npos;) text.replace(at, dir.path().size(), "<dir>");
      return text;
    };
    return Made{status, named(result.message), named(c.text)};
  };
  std::vector<Made> one(Count), all(Count);
  for (size_t i = 0; i < Count; i++) one[i] = make(alone, i);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < Count; i++) threads.emplace_back([&, i] { all[i] = make(together, i); });
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < Count; i++) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(one[i].status, cases[i].refused ? LUM_USAGE : LUM_OK) << i << ": " << one[i].out;
    EXPECT_EQ(all[i].status, one[i].status) << i;
    EXPECT_EQ(all[i].message, one[i].message) << i;
    EXPECT_EQ(all[i].out, one[i].out) << i;
    EXPECT_TRUE(lumtest::ReadFile(together / ("p" + n)) == lumtest::ReadFile(alone / ("p" + n))) << i;
  }
}

}  // namespace
