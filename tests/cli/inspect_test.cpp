// lumfix --list, --test and --which: the output and status for good, cut,
// damaged and later-format patch files, and that nothing is written.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "compactwriter.h"
#include "patchwriter.h"
#include "runprogram.h"
#include "tempdir.h"

namespace {

using lumtest::Bytes;

// Zero-padded to eight lower-case digits, as the expected texts need: 0x1a2b becomes "00001a2b".
// The buffer holds those eight and the final NUL, and the cast gives %lx the type it requires.
std::string Hex(uint32_t v) {
  char text[9];
  snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(v));
  return text;
}

// Each test gets its own fixture object and so its own directory, with `a` and `x` already in it;
// p is there only once Fix has run.
class Inspect : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first letter seeds the noise and the name goes behind it, so the three contents differ
    // in their last byte at least.
    for (const char* name : {"a", "b", "c"}) files.push_back(lumtest::Noise(300, uint32_t(name[0])) + name);
    lumtest::WriteFile(dir / "a", files[0]);
    lumtest::WriteFile(dir / "x", "no entry is for this file");
    // a -> b -> c -> a: a chain that comes back to its start.
    circle = lumtest::BuildPatchFile({Entry(0, 1), Entry(1, 2), Entry(2, 0)});
  }
  // `from` and `to` index `files`. The single literal block holds the whole new file, so the entry
  // copies nothing out of the old one.
  lumtest::Entry Entry(int from, int to) {
    return lumtest::MakeEntry(files[size_t(from)], files[size_t(to)], 1, {lumtest::Data(files[size_t(to)])});
  }
  // Replaces p before the run, so `args` has to name the patch file p, and a result needed later
  // must be kept before the next call.
  lumtest::RunResult Fix(const Bytes& patch, const std::vector<std::string>& args) {
    lumtest::WriteFile(dir / "p", patch);
    return lumtest::RunProgram(LUMFIX_PATH, args, dir.path());
  }
  lumtest::TempDir dir;
  std::vector<Bytes> files;
  Bytes circle;
};

TEST_F(Inspect, ListIsTheTableLumDeltaPrints) {
  lumtest::WriteFile(dir / "n", files[1]);
  lumtest::WriteFile(dir / "c", files[2]);
  ASSERT_EQ(lumtest::RunProgram(LUMDELTA_PATH, {"a", "n", "q"}, dir.path()).status, 0);
  const lumtest::RunResult made = lumtest::RunProgram(LUMDELTA_PATH, {"c", "n", "q", "MODE", "2"}, dir.path());
  ASSERT_EQ(made.status, 0);
  // The table runs from its heading up to "Finished."; rfind takes the last heading in the output.
  // The second lumdelta run works on the same q, so the table compared is the one after both runs.
  const size_t from = made.out.rfind(" File q contains"), to = made.out.find("Finished.");
  ASSERT_NE(from, std::string::npos);
  const lumtest::RunResult listed = lumtest::RunProgram(LUMFIX_PATH, {"--list", "q"}, dir.path());
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, made.out.substr(from, to - from));
}

TEST_F(Inspect, TestChecksEverythingButDecodes) {
  // With the total checksum made to fit again, the four extra bytes themselves are what --test has
  // to notice. The interrupted append in the table below keeps the old checksum and gets another
  // message.
  Bytes behind = circle + "junk";
  lumtest::FixTotalChecksum(behind);
  Bytes illegal = lumtest::BuildPatchFile({Entry(0, 1)});
  // Byte 31 of the file: 12 bytes stand in front of the first entry, and this is 19 bytes into its
  // 24-byte header.
  illegal[12 + 16 + 3] = 9;  // the entry's type
  lumtest::FixTotalChecksum(illegal);
  const Bytes& old = files[0];
  const Bytes& neu = files[1];
  lumtest::CompactParts parts =
      lumtest::CodeStreams(lumtest::StepStreams(old, neu, {{0, neu.size(), 0}}), 1, uint32_t(neu.size()));
  const Bytes compact = lumtest::BuildCompactPatchFile({lumtest::CompactEntry(old, neu, parts)});
  // Must come after `compact` is built, because both files are made from the same `parts`.
  parts.header.newsize += 1;  // the streams no longer add up to it
  const Bytes disagreeing = lumtest::BuildCompactPatchFile({lumtest::CompactEntry(old, neu, parts)});
  Bytes flipped = circle;
  // The checksum is left as it was, so this one changed bit has to show up as a CRC error.
  flipped[100] = char(flipped[100] ^ 1);
  // An empty `out` means that only the status is checked. The CRC total in the good cases is
  // computed from byte 8 on, behind the magic and the checksum field itself.
  const struct {
    const char* what;
    Bytes patch;
    int status;
    std::string out;
  } cases[] = {
      {"good", circle, 0, " File p is intact: format LDX2, 3 entries, CRC total " + Hex(lumtest::Crc(circle.substr(8))) +
                              ".\n"},
      {"one entry", lumtest::BuildPatchFile({Entry(0, 1)}), 0, ""},
      {"cut short", circle.substr(0, circle.size() - 50), 15, "Corrupt patchfile p (CRC error)\n\n"},
      {"a byte changed", flipped, 15, "Corrupt patchfile p (CRC error)\n\n"},
      {"remains of an interrupted append", circle + "half an entry", 15,
       "Patchfile p ends in the remains of an interrupted append; the entries in front of them are whole.\n\n"},
      {"bytes behind the last entry", behind, 15, "Bad patchfile p (bytes behind the last entry)\n\n"},
      {"more entries announced than there are", lumtest::BuildPatchFile({Entry(0, 1)}, 2), 15,
       "Bad patchfile (unexpected end of file)\n"},
      {"a coding it does not know", illegal, 15, "Bad patchfile (illegal block type)\n"},
      {"a compact entry", compact, 0,
       " File p is intact: format LDX3, 1 entry, CRC total " + Hex(lumtest::Crc(compact.substr(8))) + ".\n"},
      {"a compact entry whose sizes disagree", disagreeing, 15, "Bad patchfile p (sizes do not add up)\n\n"},
      {"later format", "LDX7" + circle.substr(4), 15, "File format not supported - please use LumFix version 7\n"},
      {"not a patch file", "hello, world", 15, "File p is not a LumDelta patchfile.\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const lumtest::RunResult r = Fix(c.patch, {"--test", "p"});
    EXPECT_EQ(r.status, c.status);
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(lumtest::ReadFile(dir / "p"), c.patch);
  }
  // What lumfix reads of an interrupted append, --list lists.
  const lumtest::RunResult r = Fix(circle + "half an entry", {"--list", "p"});
  EXPECT_EQ(r.status, 0);
  // The inner Fix writes the whole patch file over the interrupted one; `r` already holds the
  // first listing by then.
  EXPECT_EQ(r.out, Fix(circle, {"--list", "p"}).out);
}

TEST_F(Inspect, WhichNamesTheEntryAndTheChainAndWritesNothing) {
  const std::string row = Fix(circle, {"--list", "p"}).out;
  // "blocks" is the last column heading, so the next newline ends the heading line and entry 1's
  // row starts one character later. Taking the row from --list keeps its column layout out of the
  // expected text.
  const size_t rowstart = row.find('\n', row.find("blocks")) + 1;
  const std::string first = row.substr(rowstart, row.find('\n', rowstart) - rowstart);  // entry 1's row
  // The two good cases put --which before the names and behind them. The circle is reported with
  // status 0, since --which only describes the chain and applies nothing.
  const struct {
    const char* what;
    Bytes patch;
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {"a circle", circle, {"--which", "a", "p"}, 0,
       " Old file a (" + std::to_string(files[0].size()) + " bytes, CRC " + Hex(lumtest::Crc(files[0])) +
           ") takes entry 1:\n filesize |   CRCold |   CRCnew | type | patchsize |  blocks\n" + first + "\n" +
           " RECURSIVE applies entry 1, then 2, then 3, then meets entry 1 again and stops (\"Circular reference\").\n"},
      {"one step", lumtest::BuildPatchFile({Entry(0, 1)}), {"a", "p", "--which", "--plain"}, 0, ""},
      {"no entry for the file", circle, {"--which", "x", "p"}, 15, "No matching patches.\n"},
      {"no old file", circle, {"--which", "gone", "p"}, 15, "Error while opening gone.\n\n"},
      {"a name missing", circle, {"--which", "p"}, 15,
       "Required arguments missing.\nUsage: lumfix --which <oldfile> <patchfile>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const lumtest::RunResult r = Fix(c.patch, c.args);
    EXPECT_EQ(r.status, c.status);
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
    // This case leaves `out` empty and looks for the one sentence instead, wherever it stands in
    // the output.
    if (std::string(c.what) == "one step") {
      EXPECT_NE(r.out.find(" RECURSIVE applies entry 1 only: no entry takes its new file.\n"), std::string::npos);
    }
    // Inputs must come through unchanged, and asking about a missing old file must not create it.
    EXPECT_EQ(lumtest::ReadFile(dir / "p"), c.patch);
    EXPECT_EQ(lumtest::ReadFile(dir / "a"), files[0]);
    EXPECT_FALSE(lumtest::FileExists(dir / "gone"));
  }
}

}  // namespace
