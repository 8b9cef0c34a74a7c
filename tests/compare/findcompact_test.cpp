// The compact finder's raw streams, rebuilt into the new file by an applier
// of the test's own that follows the statement of the compact entry's bytes
// and checks each rule on the way: every step makes at least one byte, every
// copy lies inside the old file, the three streams are used exactly and the
// new file's size is reached exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "compactformat.h"
#include "findcompact.h"
#include "state_fixture.h"

namespace {

namespace compact = lum::compact;
using Bytes = std::string;

struct Step {
  uint64_t copy, literal;
  int64_t jump;
};

// The new file that the streams make from `old`, or the first rule broken.
struct Applied {
  std::string made;
  std::string broken;
  std::vector<Step> steps;
};

Applied Apply(const Bytes& old, const lumdelta::CompactStreams& s) {
  Applied a;
  const unsigned char* c = s.control.data();
  const unsigned char* end = c + s.control.size();
  size_t d = 0, l = 0;
  int64_t at = 0;
  while (c < end) {
    uint64_t v[3];
    for (uint64_t& x : v) {
      const int k = compact::GetVarint(c, end, &x);
      if (k == 0) {
        a.broken = "control stream ends inside a step";
        return a;
      }
      c += k;
    }
    const Step step{v[0], v[1], compact::UnZigZag(v[2])};
    a.steps.push_back(step);
    if (step.copy + step.literal == 0) a.broken = "a step makes no byte";
    if (step.copy > 0 && (at < 0 || at + int64_t(step.copy) > int64_t(old.size())))
      a.broken = "a copy outside the old file";
    if (step.copy > s.differences.size() - d || step.literal > s.literals.size() - l)
      a.broken = "a step reads past a stream";
    if (!a.broken.empty()) return a;
    for (uint64_t i = 0; i < step.copy; i++) a.made += char(old[size_t(at + int64_t(i))] + s.differences[d++]);
    a.made.append(reinterpret_cast<const char*>(s.literals.data()) + l, step.literal);
    l += step.literal;
    at += int64_t(step.copy) + step.jump;
  }
  if (d != s.differences.size() || l != s.literals.size()) a.broken = "stream bytes left over";
  if (a.steps.size() != s.steps) a.broken = "step count differs from the control stream";
  return a;
}

class CompactFinder : public lumtest::CompareState {
 protected:
  // Quiet unless a test looks at what the pass prints.
  void SetUp() override {
    CompareState::SetUp();
    passoutput.output = &quiet;
  }
  lum::Output quiet;

  // Runs the finder over old and new as the driver would.
  lumdelta::CompactStreams Find(const Bytes& old, const Bytes& neu) {
    Load(old, neu);
    if (!old.empty()) {
      EXPECT_TRUE(lumdelta::BuildCompactIndex(index, sources.oldfile));
      sources.index = &index;
    }
    lumdelta::CompactStreams s;
    lumdelta::FindCompactSteps(sources, pass, s);
    return s;
  }

  // Finds the steps and checks that they make the new file, by the rules.
  lumdelta::CompactStreams RoundTrip(const Bytes& old, const Bytes& neu) {
    lumdelta::CompactStreams s = Find(old, neu);
    const Applied a = Apply(old, s);
    EXPECT_EQ(a.broken, "");
    EXPECT_TRUE(a.made == neu) << "made " << a.made.size() << " bytes of " << neu.size();
    return s;
  }

  std::mt19937 rng{20261217};
  Bytes Random(size_t n) {
    Bytes b(n, '\0');
    for (char& c : b) c = char(rng());
    return b;
  }
};

size_t NonZero(const std::vector<unsigned char>& v) {
  size_t n = 0;
  for (unsigned char b : v) n += b != 0;
  return n;
}

TEST_F(CompactFinder, SmallAndDegenerateFilesRoundTrip) {
  const Bytes text = "the quick brown fox jumps over the lazy dog; the lazy dog sleeps.";
  const struct {
    const char* name;
    Bytes old, neu;
  } cases[] = {
      {"both empty", "", ""},
      {"old empty", "", text},
      {"new empty", text, ""},
      {"one byte each, equal", "a", "a"},
      {"one byte each, different", "a", "b"},
      {"one byte old", "a", text},
      {"one byte new", text, "q"},
      {"identical", text, text},
      {"runs of one byte", Bytes(5000, 'z'), Bytes(7000, 'z')},
      {"zeros to ones", Bytes(3000, '\0'), Bytes(3000, '\1')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoundTrip(c.old, c.neu);
  }
}

TEST_F(CompactFinder, IdenticalFilesAreOneCopyWithZeroDifferences) {
  const Bytes file = Random(100000);
  const lumdelta::CompactStreams s = RoundTrip(file, file);
  EXPECT_EQ(s.steps, 1u);
  EXPECT_EQ(s.differences.size(), file.size());
  EXPECT_EQ(NonZero(s.differences), 0u);
  EXPECT_TRUE(s.literals.empty());
}

TEST_F(CompactFinder, UnrelatedFilesAreLiteralBytes) {
  const Bytes old = Random(20000), neu = Random(30000);
  const lumdelta::CompactStreams s = RoundTrip(old, neu);
  // Chance matches of random bytes are short: nearly everything is literal.
  EXPECT_GT(s.literals.size(), neu.size() * 9 / 10);
  EXPECT_LE(s.steps, 10u);
}

TEST_F(CompactFinder, MovedBlocksAreCopiedFromWhereTheyLie) {
  // Eight blocks of 4 KB, in a new order, two of them twice, one dropped,
  // with a few new bytes between some of them.
  std::vector<Bytes> blocks;
  for (int i = 0; i < 8; i++) blocks.push_back(Random(4096));
  const Bytes old = blocks[0] + blocks[1] + blocks[2] + blocks[3] + blocks[4] + blocks[5] + blocks[6] + blocks[7];
  const Bytes neu = blocks[5] + blocks[1] + "inserted" + blocks[7] + blocks[0] + blocks[3] + blocks[3] + Random(100) +
                    blocks[6] + blocks[1];
  const lumdelta::CompactStreams s = RoundTrip(old, neu);
  EXPECT_EQ(NonZero(s.differences), 0u);
  // The new bytes, and the first byte: the first copy reads from old
  // position 0, so a step of one literal byte jumps to where it lies.
  EXPECT_EQ(s.literals.size(), 109u);
  EXPECT_LE(s.steps, 10u);
}

TEST_F(CompactFinder, FilesOfVeryDifferentSizesRoundTrip) {
  const Bytes small = Random(3000);
  Bytes large;
  for (int i = 0; i < 40; i++) large += small.substr(size_t(i) * 61 % 2000, 700) + Random(50);
  {
    SCOPED_TRACE("new much larger");
    const lumdelta::CompactStreams s = RoundTrip(small, large);
    EXPECT_LT(s.literals.size(), large.size() / 4);
  }
  {
    SCOPED_TRACE("old much larger");
    const lumdelta::CompactStreams s = RoundTrip(large, small.substr(0, 700));
    EXPECT_LE(s.steps, 2u);
  }
}

TEST_F(CompactFinder, TextEditsRoundTrip) {
  Bytes old;
  const char* words[] = {"zone ", "rule ", "link ", "1970 ", "max ", "only ", "- ", "Mar ", "\n"};
  for (int i = 0; i < 20000; i++) old += words[rng() % 9];
  Bytes neu = old;
  for (int i = 0; i < 60; i++) {
    const size_t at = rng() % (neu.size() - 40);
    switch (i % 3) {
      case 0: neu.insert(at, words[rng() % 9]); break;
      case 1: neu.erase(at, 1 + rng() % 30); break;
      default: neu[at] = char('A' + rng() % 26);
    }
  }
  RoundTrip(old, neu);
}

// A made-up executable: code bytes with a 4-byte little-endian pointer every
// 16 bytes, each to somewhere in the file. The new version has 1000 bytes
// inserted near its start, and every pointer to a place behind the insertion
// moves with it.
TEST_F(CompactFinder, ShiftedPointersBecomeDifferencesOfFewValues) {
  const uint32_t size = 400000, insertat = 4000, inserted = 1000;
  Bytes old = Random(size), neu;
  std::vector<uint32_t> pointers;
  for (uint32_t at = 0; at + 4 <= size; at += 16) {
    const uint32_t target = uint32_t(rng() % size);
    pointers.push_back(target);
    for (int k = 0; k < 4; k++) old[at + k] = char(target >> (8 * k));
  }
  neu = old.substr(0, insertat) + Random(inserted) + old.substr(insertat);
  size_t moved = 0;
  for (uint32_t i = 0; i < pointers.size(); i++) {
    if (pointers[i] < insertat) continue;
    moved++;
    const uint32_t at = i * 16 + (i * 16 >= insertat ? inserted : 0), value = pointers[i] + inserted;
    for (int k = 0; k < 4; k++) neu[at + k] = char(value >> (8 * k));
  }
  const lumdelta::CompactStreams s = RoundTrip(old, neu);
  // Exact copies would break at each of the ~24,000 moved pointers and carry
  // its new value as literal bytes, a step each. Approximate copies keep the
  // alignment: a handful of steps, the inserted bytes as literals, and per
  // pointer the shift's two low bytes (0xe8, then 0x03 or 0x04 after a carry,
  // and 0x01 where the carry goes on) as differences, which a coder stores for
  // next to nothing.
  ASSERT_GT(moved, 20000u);
  EXPECT_LE(s.steps, 4u);
  EXPECT_LE(s.literals.size(), inserted + 64);
  size_t nonzero = 0;
  std::set<unsigned char> values;
  for (unsigned char d : s.differences)
    if (d != 0) nonzero++, values.insert(d);
  EXPECT_LE(nonzero, 3 * moved);
  EXPECT_EQ(values, (std::set<unsigned char>{0x01, 0x03, 0x04, 0xe8}));
}

// Many small pairs of every kind the walk meets, edited at random: inserted,
// dropped, changed and moved pieces, runs, and pieces repeated many times.
TEST_F(CompactFinder, RandomEditsRoundTrip) {
  for (int round = 0; round < 300; round++) {
    SCOPED_TRACE(round);
    const size_t size = rng() % 3000;
    Bytes old;
    while (old.size() < size) {
      switch (rng() % 4) {
        case 0: old += Random(1 + rng() % 40); break;
        case 1: old += Bytes(1 + rng() % 60, char(rng() % 3)); break;
        case 2: old += "repeated piece "; break;
        default: old += old.substr(0, rng() % (old.size() + 1) % 80);
      }
    }
    Bytes neu = old;
    for (int edits = int(rng() % 12); edits > 0; edits--) {
      const size_t at = neu.empty() ? 0 : rng() % neu.size();
      switch (rng() % 5) {
        case 0: neu.insert(at, Random(1 + rng() % 20)); break;
        case 1: neu.erase(at, rng() % 50); break;
        case 2: if (!neu.empty()) neu[at] = char(neu[at] + 1 + rng() % 255); break;
        case 3: neu += neu.substr(at, rng() % 200); break;
        default: neu = neu.substr(at) + neu.substr(0, at);
      }
    }
    RoundTrip(old, neu);
    if (HasFailure()) break;
  }
}

TEST_F(CompactFinder, ListsOneLinePerStep) {
  passoutput.output = &standardoutput;
  passoutput.listblocks = true;
  const Bytes a = Random(300), b = Random(300);
  Bytes changed = a;
  changed[100] ^= 0x55;
  std::string printed;
  lumdelta::CompactStreams s;
  printed = Printed([&] {
    s = RoundTrip(a + b, changed + "new bytes" + b + a.substr(0, 100));
    lumdelta::ListCompactSteps(pass, s);
  });
  ASSERT_EQ(s.steps, 3u);
  EXPECT_EQ(printed,
            "       0 copy:       300 bytes from position        0 in old,        9 literal bytes\n"
            "     309 copy:       300 bytes from position      300 in old,        0 literal bytes\n"
            "     609 copy:       100 bytes from position        0 in old,        0 literal bytes\n");
}

TEST_F(CompactFinder, ShowsProgressUnlessItListsSteps) {
  const Bytes file = Random(50000);
  Bytes neu = file;
  neu[25000] ^= 1;
  passoutput.output = &standardoutput;
  const std::string printed = Printed([&] { RoundTrip(file, neu); });
  EXPECT_NE(printed.find("\r  0%"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("copy:"), std::string::npos);
}

TEST_F(CompactFinder, AStoppedPassEndsWithoutFinishing) {
  const Bytes file = Random(10000);
  pass.cancel = true;
  const lumdelta::CompactStreams s = Find(file, file + file);
  EXPECT_EQ(s.steps, 0u);
}

TEST_F(CompactFinder, SameStepsEveryRun) {
  Bytes old = Random(60000), neu = old.substr(30000) + old.substr(0, 30000);
  for (size_t i = 0; i < neu.size(); i += 97) neu[i] = char(neu[i] + 3);
  const lumdelta::CompactStreams first = RoundTrip(old, neu);
  const lumdelta::CompactStreams second = RoundTrip(old, neu);
  EXPECT_EQ(first.control, second.control);
  EXPECT_EQ(first.differences, second.differences);
  EXPECT_EQ(first.literals, second.literals);
}

TEST_F(CompactFinder, HalvesWalkedSideBySideMakeTheSameStepsOnEveryThreadCount) {
  Bytes old = Random(60000);
  Bytes neu = old.substr(40000) + Random(500) + old.substr(0, 40000);
  for (size_t i = 0; i < neu.size(); i += 89) neu[i] = char(neu[i] + 5);
  const lumdelta::CompactStreams whole = RoundTrip(old, neu);
  sources.tuning.compacthalf = 20000;
  std::vector<lumdelta::CompactStreams> halves;
  for (int threads : {1, 2, 3}) {
    SCOPED_TRACE(threads);
    sources.tuning.compactthreads = threads;
    halves.push_back(RoundTrip(old, neu));
    EXPECT_EQ(halves.back().control, halves.front().control);
    EXPECT_EQ(halves.back().differences, halves.front().differences);
    EXPECT_EQ(halves.back().literals, halves.front().literals);
  }
  // The border costs a step or two, not a new start everywhere.
  EXPECT_LE(halves.front().steps, whole.steps + 2);
  // A copy across the border is one step.
  EXPECT_EQ(RoundTrip(old, old).steps, 1u);
  // A stopped pass stops both halves.
  pass.cancel = true;
  EXPECT_EQ(Find(old, neu).steps, 0u);
}

}  // namespace
