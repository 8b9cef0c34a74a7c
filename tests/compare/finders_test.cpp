// Windowed match finders: window bounds, selection, acceptance, the cache, and
// the three ways of walking candidates giving the same answers.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "findquick.h"
#include "findwindow.h"
#include "lists.h"
#include "match.h"
#include "seams.h"
#include "state_fixture.h"

namespace {

using lumdelta::MatchInfo;

// Bytes that never occur in `Noise`, so matches are only where a test puts them.
std::string Noise(size_t n, uint32_t seed) {
  // The engine is seeded anew on each call, so the same size and seed give the same string. It
  // holds only 'a' to 'z', which leaves '#', '$', '%' and '!' free to end a match at an exact
  // length.
  std::mt19937 rng(seed);
  std::string s(n, 0);
  for (auto& c : s) c = char('a' + rng() % 26);
  return s;
}

struct Found {
  bool match;
  int32_t length;
  int32_t position;
  bool operator==(const Found& o) const {
    // Two results without a match are equal whatever their length and position hold.
    return match == o.match && (!match || (length == o.length && position == o.position));
  }
};

std::ostream& operator<<(std::ostream& os, const Found& f) {
  return f.match ? os << "{" << f.length << " at " << f.position << "}" : os << "{none}";
}

Found None() { return {false, 0, 0}; }

class Finders : public lumtest::CompareState {
 protected:
  // Puts the question into the shared pass and turns a null answer into a Found without a match.
  // It leaves pass.cache alone, so a test that asks twice about one new position must empty the
  // cache itself to get a second search.
  template <typename Finder>
  Found Ask(Finder finder, int32_t newposition, int32_t relativebase) {
    pass.newposition = newposition;
    pass.relativebase = relativebase;
    const MatchInfo* m = finder(sources, pass);
    return m ? Found{true, m->length, m->position} : Found{false, 0, 0};
  }
};

TEST(MatchLength, AgreesWithAByteByByteCount) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; round++) {
    const int32_t limit = int32_t(rng() % 40);
    std::string a(size_t(limit), 'x'), b(size_t(limit), 'x');
    const int32_t diff = int32_t(rng() % (limit + 1));
    if (diff < limit) b[size_t(diff)] = 'y';
    // `known` tells MatchLength how many leading bytes are already equal, so it must not exceed
    // `diff`. With limit 10 and diff 4, b[4] differs, known is 0 to 4 and the answer is 4; with
    // diff equal to limit the strings are the same.
    const int32_t known = diff == 0 ? 0 : int32_t(rng() % (diff + 1));
    const auto* pa = reinterpret_cast<const unsigned char*>(a.data());
    const auto* pb = reinterpret_cast<const unsigned char*>(b.data());
    EXPECT_EQ(lumdelta::MatchLength(pa, pb, known, limit), diff) << limit << " " << known;
  }
}

TEST_F(Finders, QuickWindowReaches253PositionsPastTheBase) {
  const std::string old = Noise(1000, 1);
  const int32_t base = 100;
  for (int32_t offset : {0, 253, 254}) {
    Load(old, old.substr(size_t(base + offset), 20) + "#");
    // Each round asks about new position 0, where a match cached by the round before would answer
    // instead of a search.
    pass.cache = lumdelta::MatchCache{};
    const Found expected = offset <= 253 ? Found{true, 20, base + offset} : None();
    EXPECT_EQ(Ask(lumdelta::FindQuick, 0, base), expected) << offset;
  }
  // Nothing before the base is searched.
  Load(old, old.substr(size_t(base - 1), 20));
  // The cache needs no reset here: it was emptied for offset 254, and a search without a match
  // does not fill it.
  EXPECT_EQ(Ask(lumdelta::FindQuick, 0, base), None());
}

TEST_F(Finders, QuickWindowEndsBeforeTheLastminlengthPlus3Bytes) {
  const std::string old = Noise(300, 2);
  // old length - minlength - 3 = 287: a match there is not tried.
  for (int32_t p : {286, 287}) {
    // The pieces are 14 and 13 bytes long, both enough to be accepted, and both lie less than 253
    // past the base of 200. Only the bound at the end of the old file tells them apart.
    Load(old, old.substr(size_t(p)));
    pass.cache = lumdelta::MatchCache{};
    const Found expected = p == 286 ? Found{true, 14, 286} : None();
    EXPECT_EQ(Ask(lumdelta::FindQuick, 0, 200), expected) << p;
  }
}

TEST_F(Finders, QuickAcceptanceDependsOnLengthAndminlength) {
  // For minlength 7, 10 and 130 the shortest accepted length is four less: 3, 6 and 126. The last
  // row shows that this does not carry on: 127 is four below 131 and is refused.
  const struct {
    int32_t length;
    int32_t minlength;
    bool accepted;
  } cases[] = {
      {6, 10, true},   {5, 10, false},  {3, 7, true},     {2, 7, false},
      {126, 130, true}, {125, 130, false}, {127, 130, true}, {127, 131, false},
  };
  for (const auto& c : cases) {
    const std::string piece = Noise(size_t(c.length), 3);
    // The differing bytes '$' and '!' stop the match at exactly c.length. The 200 bytes of padding
    // keep position 1 inside the window, whose end lies minlength + 3 before the end of the old
    // file.
    Load("#" + piece + "$" + std::string(200, '%'), piece + "!");
    pass.cache = lumdelta::MatchCache{};
    pass.minlength = c.minlength;
    const Found expected = c.accepted ? Found{true, c.length, 1} : None();
    EXPECT_EQ(Ask(lumdelta::FindQuick, 0, 0), expected) << c.length << " " << c.minlength;
  }
}

TEST_F(Finders, QuickTakesTheEarliestOfTheLongest) {
  const std::string piece = Noise(12, 4);
  Load("##" + piece + "$" + piece + "$" + piece.substr(0, 8) + "$" + std::string(100, '%'), piece + "!");
  EXPECT_EQ(Ask(lumdelta::FindQuick, 0, 0), (Found{true, 12, 2}));
  // A longer candidate later in the window wins.
  pass.cache = lumdelta::MatchCache{};
  // The whole piece now starts at 2 + 8 + 1 = 11, behind a candidate of 8 bytes at 2.
  Load("##" + piece.substr(0, 8) + "$" + piece + "$" + std::string(100, '%'), piece + "!");
  EXPECT_EQ(Ask(lumdelta::FindQuick, 0, 0), (Found{true, 12, 11}));
}

TEST_F(Finders, NoMatchWithFewerThanThreeBytesLeft) {
  const std::string old = "xyxyxyxyxyxyxyxyxyxyxyxyxyxyxyxyxyxy";
  Load(old, "xy");
  pass.minlength = 7;
  EXPECT_EQ(Ask(lumdelta::FindQuick, 0, 0), None());
  EXPECT_EQ(Ask(lumdelta::FindInWindow, 0, 0), None());
  EXPECT_EQ(Ask(lumdelta::FindInWindow, 1, 0), None());
  BuildLists();
  EXPECT_EQ(Ask(lumdelta::FindInWindow, 1, 0), None());  // key of the last position uses the zero behind the image
}

TEST_F(Finders, CacheAnswersOnlyAfterAMatch) {
  const std::string piece = Noise(30, 5);
  Load("#" + piece + std::string(100, '%'), piece);
  for (auto finder : {lumdelta::FindQuick, lumdelta::FindInWindow}) {
    pass.cache = lumdelta::MatchCache{};
    EXPECT_EQ(Ask(finder, 0, 0), (Found{true, 30, 1}));
    // A second question at the same position is not searched again, even though
    // the old file no longer holds the match.
    oldbytes[1] ^= 0x55;
    EXPECT_EQ(Ask(finder, 0, 0), (Found{true, 30, 1}));
    oldbytes[1] ^= 0x55;
    // After no match the cache is left alone and the next question searches.
    oldbytes[11] ^= 0x55;
    EXPECT_EQ(Ask(finder, 5, 0), None());
    EXPECT_EQ(pass.cache.newposition, 0);
    oldbytes[11] ^= 0x55;
    EXPECT_EQ(Ask(finder, 5, 0), (Found{true, 25, 6}));
    EXPECT_EQ(pass.cache.newposition, 5);
  }
}

TEST_F(Finders, Type3PrefersGainThenFailsTheLengthThreshold) {
  const int32_t base = 1000;
  const std::string piece = Noise(10, 6);
  std::string old = std::string(3000, '%');
  old.replace(size_t(base - 100), 10, piece);                  // 10 bytes at base - 100: cost 4, gain 6
  old.replace(size_t(base + 10), 9, piece.substr(0, 9));       // 9 bytes at base + 10: cost 2, gain 7
  Load(old, piece + "!");
  // The choice by gain comes first and picks the 9 bytes, which then fall short of minlength 10.
  // The finder does not go back to the 10-byte candidate, so the answer is none.
  EXPECT_EQ(Ask(lumdelta::FindInWindow, 0, base), None());
  // Without the near candidate the far one is found.
  old.replace(size_t(base + 10), 9, std::string(9, '%'));
  Load(old, piece + "!");
  EXPECT_EQ(Ask(lumdelta::FindInWindow, 0, base), (Found{true, 10, base - 100}));
}

TEST_F(Finders, Type3EqualGainsGoToTheLowerPosition) {
  const std::string piece = Noise(12, 7);
  std::string old = std::string(3000, '%');
  old.replace(400, 12, piece);
  old.replace(2500, 12, piece);
  Load(old, piece + "!");
  // Position 400 is 1100 bytes before the base and 2500 is only 1000 past it, so the lower
  // position wins although it is farther away.
  EXPECT_EQ(Ask(lumdelta::FindInWindow, 0, 1500), (Found{true, 12, 400}));
}

TEST_F(Finders, Type3WindowBounds) {
  const std::string piece = Noise(12, 8);
  // This value is not stored in the pass; it has to equal the fixture's own minlength for the last
  // two rows to sit on the bound.
  const int32_t minlength = 10;
  const struct {
    const char* name;
    int32_t oldsize;
    int32_t at;    // where the piece (or its first `length` bytes) lies
    // At least minlength in every row, so a row that expects none is refused by the window alone.
    // The last two rows place 11 bytes at 1989 and 10 at 1990, both ending with the old file.
    int32_t length;
    int32_t base;
    bool found;
  } cases[] = {
      {"base below 0x4000: window starts at 0", 0x8000, 5, 12, 0x3000, true},
      {"0x4000 before the base", 0x8000, 0x1000, 12, 0x5000, true},
      {"0x4001 before the base", 0x8000, 0x0fff, 12, 0x5000, false},
      {"0xbffe past the base", 0xd000, 0xbffe + 0x10, 12, 0x10, true},
      {"0xbfff past the base", 0xd000, 0xbfff + 0x10, 12, 0x10, false},
      {"one before old length - minlength", 2000, 2000 - minlength - 1, 11, 1500, true},
      {"at old length - minlength", 2000, 2000 - minlength, 10, 1500, false},
  };
  for (const auto& c : cases) {
    std::string old(size_t(c.oldsize), '%');
    old.replace(size_t(c.at), size_t(c.length), piece.substr(0, size_t(c.length)));
    Load(old, piece.substr(0, size_t(c.length)) + "!");
    pass.cache = lumdelta::MatchCache{};
    const Found expected = c.found ? Found{true, c.length, c.at} : None();
    EXPECT_EQ(Ask(lumdelta::FindInWindow, 0, c.base), expected) << c.name;
  }
}

TEST_F(Finders, RunsLongerThanTheCapGiveExactlyTheCap) {
  // Positions 0 to 100 all have at least 0xffffff bytes ahead, so their capped lengths tie and the
  // lowest must be returned.
  const std::string run(0xffffff + 100, 'z');
  Load(run, run);
  for (auto finder : {lumdelta::FindQuick, lumdelta::FindInWindow}) {
    pass.cache = lumdelta::MatchCache{};
    EXPECT_EQ(Ask(finder, 0, 0), (Found{true, 0xffffff, 0}));
  }
}

// The three walks of the type-3 finder (second-level lists, first-byte lists,
// scan), and list walks with and without resume points, over data with many
// repeated keys, at many positions and at bases in random order.
TEST_F(Finders, Type3WalksGiveIdenticalResults) {
  std::mt19937 rng(11);
  std::string old;
  const std::string motifs[] = {Noise(40, 12), std::string(64, '\0'), "ABABABABABABAB", Noise(300, 13)};
  while (old.size() < 150000) {
    if (rng() % 3 == 0)
      old += motifs[rng() % 4].substr(0, 5 + rng() % 30);
    else
      old += char(rng() % 4);
  }
  std::string neu;
  while (neu.size() < 60000) {
    // Stopping 200 bytes short of the end leaves room for the longest piece, 152 bytes.
    const size_t from = rng() % (old.size() - 200);
    neu += old.substr(from, 3 + rng() % 150);
    // The values 4 to 7 never occur in the old file, so some of these bytes cut a match off.
    if (rng() % 2) neu += char(rng() % 8);
  }
  Load(old, neu);
  struct Question {
    int32_t newposition, base;
  };
  std::vector<Question> questions;
  for (int k = 0; k < 1500; k++)
    questions.push_back({int32_t(rng() % neu.size()), int32_t(rng() % (old.size() + 1))});
  questions.push_back({int32_t(neu.size() - 1), 0});

  // Empties the cache before each question so that every one is searched. The order stays the same
  // for each walk, so the results can be compared index by index.
  auto answers = [&] {
    std::vector<Found> out;
    for (const auto& q : questions) {
      pass.cache = lumdelta::MatchCache{};
      out.push_back(Ask(lumdelta::FindInWindow, q.newposition, q.base));
    }
    return out;
  };
  for (int32_t minlength : {7, 10, 13}) {
    pass.minlength = minlength;
    // Without lists the finder scans the window, which gives the reference for the other walks.
    DropLists();
    // Without lists (and without an index), from the window's region.
    const std::vector<Found> scan = answers();
    BuildLists();
    ASSERT_NE(lists.oldfile.pairheads, nullptr);
    const std::vector<Found> secondlevel = answers();
    sources.tuning.listresume = false;  // every list followed from its head
    const std::vector<Found> fromhead = answers();
    sources.tuning.listresume = true;
    // The count starts again at zero so that the bit set below picks an allocation made by the
    // next BuildLists.
    lum::seams.alloccount = 0;
    lum::seams.failingallocations = 1u << 2;  // no pair heads
    BuildLists();
    lum::seams.failingallocations = 0;
    // BuildLists carries on without the pair heads, and this confirms that the next answers come
    // from the first-byte lists.
    ASSERT_EQ(lists.oldfile.pairheads, nullptr);
    const std::vector<Found> firstbyte = answers();
    size_t matches = 0;
    for (size_t k = 0; k < questions.size(); k++) {
      ASSERT_EQ(secondlevel[k], scan[k]) << "question " << k << " minlength " << minlength;
      ASSERT_EQ(fromhead[k], scan[k]) << "question " << k << " minlength " << minlength;
      ASSERT_EQ(firstbyte[k], scan[k]) << "question " << k << " minlength " << minlength;
      matches += scan[k].match;
    }
    EXPECT_GT(matches, questions.size() / 4);  // the comparison covers real matches
  }
}

// A data run passes over the positions a finder's NoMatchBefore names, and
// the finder must answer "no match" at every one of them: quick mode (its
// q-grams, and the pairs of bytes in them once runs have passed over many
// positions with one window) and type 3 (the window's region), on files with
// long stretches that no window holds (noise, and records that repeat their
// structure), under thresholds from VARY -3 to +5.
TEST_F(Finders, DataRunsPassOverOnlyPositionsWithoutAMatch) {
  std::mt19937 rng(29);
  std::string old;
  while (old.size() < 200000) {
    switch (rng() % 3) {
      case 0: old += Noise(50 + rng() % 400, uint32_t(rng())); break;
      case 1: old += std::string(1 + rng() % 40, '\0'); break;
      default: old += "record " + std::to_string(rng() % 100000) + " of table " + std::to_string(rng() % 50) + "\n";
    }
  }
  std::string neu;
  while (neu.size() < 120000) {
    if (rng() % 3 == 0)
      neu += Noise(1000 + rng() % 6000, uint32_t(rng()));  // no window holds it
    else
      neu += old.substr(rng() % (old.size() - 3000), 20 + rng() % 3000);
  }
  Load(old, neu);
  const int32_t n = sources.newfile.length;
  struct Way {
    const char* name;
    const MatchInfo* (*find)(const lumdelta::Sources&, lumdelta::Pass&);
    int32_t (*nomatch)(const lumdelta::Sources&, lumdelta::Pass&, int32_t, int32_t);
  };
  const Way ways[] = {{"quick", lumdelta::FindQuick, lumdelta::QuickNoMatchBefore},
                      {"type 3", lumdelta::FindInWindow, lumdelta::WindowNoMatchBefore}};
  for (const Way& way : ways) {
    bool pairs = false;
    for (int32_t minlength : {7, 10, 15}) {
      int64_t passed = 0;
      for (int32_t base : {0, 50000, int32_t(old.size()) - 1000}) {
        pass.minlength = minlength;
        pass.relativebase = base;
        for (int32_t from = 0; from < n;) {
          pass.cache = lumdelta::MatchCache{};
          const int32_t until = way.nomatch(sources, pass, from, n);
          ASSERT_GE(until, from);
          for (int32_t p = from; p < until; p++) {
            pass.cache = lumdelta::MatchCache{};
            ASSERT_EQ(Ask(way.find, p, base), None())
                << way.name << ", minlength " << minlength << ", base " << base << ": passed over " << p;
          }
          passed += until - from;
          pairs = pairs || pass.quick.pairsfrom >= 0;
          from = until + 1;
        }
      }
      EXPECT_GT(passed, n) << way.name << ", minlength " << minlength;
    }
    if (way.find == lumdelta::FindQuick) {
      EXPECT_TRUE(pairs);
    }
  }
}

}  // namespace
