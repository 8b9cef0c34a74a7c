// The search index against the list walks, answer by answer: for every kind
// of input, every type and threshold, and relative bases all over the old file,
// the index must accept exactly what the walks accept, with the same length,
// position and cost.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "findfull.h"
#include "findwindow.h"
#include "index.h"
#include "indexsearch.h"
#include "lists.h"
#include "match.h"
#include "pass.h"
#include "regionsearch.h"
#include "state_fixture.h"
#include "wavelet.h"

namespace {

using lumdelta::FinderQuestion;
using lumdelta::MatchInfo;

std::string Describe(bool accepted, const MatchInfo& m) {
  if (!accepted) return "none";
  return std::to_string(m.length) + " at " + std::to_string(m.position) + " cost " + std::to_string(m.cost);
}

TEST(Wavelet, NextValueAgreesWithAScan) {
  std::mt19937 rng(11);
  for (int round = 0; round < 80; round++) {
    const int64_t n = 1 + rng() % 3000;
    // Up to 32 bits: the first pass of a matrix of more than 16 levels places
    // all those above the low 16 at once.
    const int32_t bits = 1 + int32_t(rng() % 32);
    std::vector<uint32_t> values(static_cast<size_t>(n));
    for (auto& v : values) v = uint32_t(rng() % (uint64_t(1) << bits));
    lumdelta::WaveletMatrix wm;
    ASSERT_TRUE(lumdelta::BuildWavelet(wm, values.data(), n, bits));
    for (int k = 0; k < 300; k++) {
      const int64_t from = rng() % (n + 1), to = from + rng() % (n - from + 1);
      const uint64_t x = rng() % ((uint64_t(1) << bits) + 2);
      int64_t expected = -1;
      for (int64_t i = from; i < to; i++)
        if (values[size_t(i)] >= x && (expected < 0 || values[size_t(i)] < expected)) expected = values[size_t(i)];
      ASSERT_EQ(lumdelta::RangeNextValue(wm, from, to, x), expected) << n << " " << from << " " << to << " " << x;
    }
    lumdelta::ReleaseWavelet(wm);
  }
}

// Files that make the walks and the index work: long runs, repeated blocks,
// near copies.
class Inputs {
 public:
  explicit Inputs(uint32_t seed) : rng_(seed) {}
  size_t Below(size_t n) { return n == 0 ? 0 : size_t(rng_() % n); }

  std::string File(int kind, size_t size) {
    std::string out;
    const char* words[] = {"delta ", "patch ", "block ", "match ", "\n", "version ", "the ", "file "};
    while (out.size() < size) {
      switch (kind) {
        case 0: out += char(rng_()); break;
        case 1: out += words[Below(8)]; break;
        case 2: out += Below(3) ? char(0) : char(rng_()); break;
        case 3: out += std::string(1 + Below(300), char(Below(3))); break;
        default: {  // a few blocks repeated over and over, with small changes
          static const std::string pieces[] = {std::string(40, 'a') + "xyz", "abcabcabcabcabd", "\x01\x02\x03\x04",
                                               std::string(130, '\0') + "q"};
          std::string piece = pieces[Below(4)];
          if (Below(4) == 0) piece[Below(piece.size())] ^= 1;
          out += piece;
        }
      }
    }
    out.resize(size);
    return out;
  }

  std::string Edit(const std::string& old) {
    std::string out = old;
    const size_t edits = 1 + Below(10);
    for (size_t k = 0; k < edits && !out.empty(); k++) {
      const size_t at = Below(out.size());
      const size_t len = 1 + Below(Below(3) ? 30 : 700);
      switch (Below(4)) {
        case 0: out.insert(at, File(int(Below(5)), len)); break;
        case 1: out.erase(at, len); break;
        case 2: out.replace(at, len, File(int(Below(5)), len)); break;
        default: {
          const std::string piece = out.substr(at, len);
          out.erase(at, len);
          out.insert(Below(out.size() + 1), piece);
        }
      }
    }
    return out;
  }

 private:
  std::mt19937 rng_;
};

// The full form's LCP array is measured pair by pair, or computed in text
// order and gathered into rank order along the suffix array where that would
// compare too many bytes (a sample says so, or a run of one byte too short for
// the sample outruns the budget): texts whose arrays have one long cycle, many
// short ones (a run of one byte) and everything between. Built with the
// wavelet matrix on a thread of its own, both are the same, and the matrix
// answers as a scan of the suffix array does.
TEST(SearchIndex, LcpArrayHoldsTheCommonPrefixOfNeighbours) {
  Inputs inputs(5);
  std::vector<std::string> texts = {"",     "a", "ab", std::string(5000, 'z'), std::string(900, 'q'),
                                    "banana", std::string(3000, '\0') + "x"};
  for (int kind = 0; kind < 5; kind++)
    for (size_t size : {size_t(100), size_t(4096), size_t(70000)}) texts.push_back(inputs.File(kind, size));
  const lumdelta::Image none;
  for (const std::string& text : texts) {
    const std::string image = text + std::string(8, '\0');
    const lumdelta::Image old{reinterpret_cast<const unsigned char*>(image.data()), int32_t(text.size())};
    lumdelta::SearchIndex ix, beside;
    ASSERT_TRUE(lumdelta::BuildSearchIndex(ix, old, none, false));
    ASSERT_TRUE(lumdelta::BuildSearchIndex(beside, old, none, false, lumdelta::IndexForm::Full, lumdelta::MatrixBuild::Beside));
    for (int64_t r = 1; r < ix.length; r++) {
      const int64_t a = ix.sa[r - 1], b = ix.sa[r];
      int32_t l = 0;
      while (a + l < ix.length && b + l < ix.length && text[size_t(a + l)] == text[size_t(b + l)]) l++;
      ASSERT_EQ(ix.lcp[r], l) << "text of " << text.size() << " bytes, rank " << r;
      ASSERT_EQ(beside.lcp[r], l) << "side by side, text of " << text.size() << " bytes, rank " << r;
    }
    // Questions asked at once wait for the matrix (a scan limit of 0 sends
    // every one to it), which is then the one built beside.
    for (int64_t from = 0; from < ix.length; from += 1 + ix.length / 7)
      for (int64_t to = from + 1; to <= ix.length; to += 1 + ix.length / 5) {
        const int64_t x = (from * 7919 + to) % ix.length;
        int64_t lowest = -1;
        for (int64_t r = from; r < to; r++)
          if (ix.sa[r] >= x && (lowest < 0 || ix.sa[r] < lowest)) lowest = ix.sa[r];
        ASSERT_EQ(lumdelta::LowestAtOrAfter(beside, 0, 0, from, to, x), lowest)
            << "text of " << text.size() << " bytes, ranks " << from << ".." << to << ", at least " << x;
      }
    if (ix.length > 0) {
      ASSERT_EQ(beside.waveletstate.load(), 1);
    }
  }
}

// The tuning at its defaults, and at values that send every question down
// the heavy ways (wavelet matrix, records per piece) or part of the way.
lumdelta::Tuning Tuned(int64_t light, int64_t small, int64_t scan) {
  lumdelta::Tuning tuning;
  tuning.lightlimit = light;
  tuning.smallpiece = small;
  tuning.scanlimit = scan;
  return tuning;
}
const lumdelta::Tuning tunings[] = {lumdelta::Tuning{}, Tuned(0, 0, 0), Tuned(8, 16, 4)};
// For an index that builds its wavelet matrix on demand: large intervals are
// scanned until they add up to a rank per byte, then scanned while the matrix
// is built beside, then asked of it.
lumdelta::Tuning OnDemand() {
  lumdelta::Tuning tuning = Tuned(8, 16, 4);
  tuning.scanbudget = 1;
  return tuning;
}
const lumdelta::Tuning ondemandtuning = OnDemand();
class IndexAgainstLists : public lumtest::CompareState {
 protected:
  // Loads the images and builds the lists and the index in both its forms
  // over them.
  void Prepare(const std::string& old, const std::string& neu, const std::string& patch) {
    Load(old, neu, patch);
    BuildLists();
    ASSERT_TRUE(lumdelta::BuildSearchIndex(compact, sources.oldfile, sources.patchfile, patch.size() >= 12,
                                           lumdelta::IndexForm::Compact));
    ASSERT_TRUE(BuildIndex(patch.size() >= 12));
    ASSERT_TRUE(lumdelta::BuildSearchIndex(ondemand, sources.oldfile, sources.patchfile, patch.size() >= 12,
                                           lumdelta::IndexForm::Full, lumdelta::MatrixBuild::OnDemandBeside));
    // Passes of their own for these sources, as a run has: list resume points
    // and window caches belong to one set of lists and one index.
    for (auto& pass : asking) {
      pass = std::make_unique<lumdelta::Pass>();
      pass->out = &passoutput;
    }
  }

  // The compact form, and the full form with its matrix built on demand,
  // asked beside the full one (the fixture's `index`).
  lumdelta::SearchIndex compact, ondemand;
  // The passes that ask the full index, the compact one, the one on demand,
  // and (type 3) the window's region without an index.
  std::unique_ptr<lumdelta::Pass> asking[4];

  // Asks one question of the walk, then of the full index under every tuning,
  // of the compact one under the default tuning and the heavy one, and of the
  // one on demand; returns false (after a failure) on a difference.
  bool Same(const FinderQuestion& question) {
    for (auto& asker : asking) {
      lumdelta::ResetPass(*asker, question.threshold, question.threshold);
      asker->newposition = question.newposition;
      asker->relativebase = question.relativebase;
    }
    lumdelta::Pass& pass = *asking[0];
    MatchInfo walked{};
    const bool walk = question.type == 3
                          ? lumdelta::WalkWindow(sources, pass, &walked) && walked.length >= question.threshold
                          : lumdelta::WalkFullLists(sources, pass, question.type, &walked) &&
                                walked.length - walked.cost >= question.threshold;
    bool same = true;
    const struct {
      lumdelta::SearchIndex* index;
      const lumdelta::Tuning* tuning;
    } asked[] = {{&index, &tunings[0]},   {&index, &tunings[1]},   {&index, &tunings[2]},
                 {&compact, &tunings[0]}, {&compact, &tunings[1]}, {&ondemand, &ondemandtuning}};
    for (const auto& way : asked) {
      const lumdelta::Tuning& tuning = *way.tuning;
      sources.index = way.index;
      sources.tuning = tuning;
      MatchInfo found{};
      lumdelta::Pass& asker = *asking[way.index == &compact ? 1 : way.index == &ondemand ? 2 : 0];
      const bool index = question.type == 3 ? lumdelta::IndexAnswerWindow(sources, asker, question, &found)
                                            : lumdelta::IndexAnswerFull(sources, asker, question, &found);
      paths[int(asker.answerpath)]++;
      const bool agree = walk == index && (!walk || (walked.length == found.length &&
                                                      walked.position == found.position && walked.cost == found.cost));
      const char* which = way.index == &compact    ? "compact index: "
                          : way.index == &ondemand ? "index on demand: "
                                                   : "full index: ";
      EXPECT_TRUE(agree) << which << "type "
                         << question.type << " newposition " << question.newposition
                         << " relativebase " << question.relativebase << " threshold " << question.threshold
                         << " tuning " << tuning.lightlimit << "/" << tuning.smallpiece << "/" << tuning.scanlimit
                         << ": walk "
                         << Describe(walk, walked) << ", index " << Describe(index, found);
      same = same && agree;
    }
    // Type 3 from the window's region: with no limit, as MODE 3 asks it
    // first, and with a budget of a few positions (a walk over it is left to
    // the index, or walked again without a limit).
    for (const int64_t budget : {lumdelta::RegionUnlimited, int64_t(16)}) {
      if (question.type != 3) break;
      MatchInfo found{};
      lumdelta::Pass& asker = *asking[3];
      const int region = lumdelta::RegionAnswerWindow(sources, asker, question, &found, budget);
      if (region < 0) {
        (budget == lumdelta::RegionUnlimited ? regionleft : regionleftlong)++;
        continue;
      }
      paths[int(asker.answerpath)]++;
      const bool accepted = region == 1;
      const bool agree = walk == accepted && (!walk || (walked.length == found.length &&
                                                       walked.position == found.position && walked.cost == found.cost));
      EXPECT_TRUE(agree) << "window region, budget " << budget << ": newposition " << question.newposition
                         << " relativebase " << question.relativebase << " threshold " << question.threshold
                         << ": walk " << Describe(walk, walked) << ", region " << Describe(accepted, found);
      same = same && agree;
    }
    sources.tuning = lumdelta::Tuning{};
    sources.index = &index;
    return same;
  }

  bool Same1(int32_t newposition, int32_t rs, int32_t type, int32_t threshold) {
    return Same(FinderQuestion{newposition, rs, type, threshold});
  }
  bool Same3(int32_t newposition, int32_t rs, int32_t threshold) {
    return Same(FinderQuestion{newposition, rs, 3, threshold});
  }

  // Questions at many positions with relative bases where the answers change.
  bool AskAround(Inputs& in, int rounds) {
    const int32_t oldlength = sources.oldfile.length, newlength = sources.newfile.length;
    if (newlength == 0) return true;
    for (int r = 0; r < rounds; r++) {
      const int32_t newposition = int32_t(in.Below(size_t(newlength)));
      const int32_t bases[] = {0,
                               int32_t(in.Below(size_t(oldlength) + 1)),
                               std::max(0, newposition - int32_t(in.Below(300))),
                               0x4000 + int32_t(in.Below(9)) - 4,
                               std::max(0, oldlength - int32_t(in.Below(600))),
                               oldlength + int32_t(in.Below(size_t(sources.patchfile.length) + 1))};
      const int32_t rs = bases[in.Below(6)];
      for (int32_t type : {1, 2, 4}) {
        const int32_t threshold = int32_t(in.Below(9));
        if (!Same1(newposition, rs, type, threshold)) return false;
      }
      if (!Same3(newposition, rs, 7 + int32_t(in.Below(9)))) return false;
    }
    return true;
  }

  int paths[6] = {0, 0, 0, 0, 0, 0};
  int regionleft = 0;      // type-3 questions the region left to the walk, with no limit
  int regionleftlong = 0;  // those it left for walking long, with a budget
};

TEST_F(IndexAgainstLists, EveryKindOfInput) {
  Inputs in(20261216);
  for (int round = 0; round < 60; round++) {
    const int kind = round % 5;
    const std::string old = in.File(kind, 200 + in.Below(round < 40 ? 4000 : 70000));
    const std::string neu = in.Edit(old);
    // Half of the rounds extend a patch file that carries some of the new bytes.
    std::string patch;
    if (round % 2)
      patch = "LDX2" + std::string(8, '\0') + in.File(int(in.Below(5)), in.Below(3000)) +
              in.Edit(neu).substr(0, in.Below(2000));
    Prepare(old, neu, patch);
    ASSERT_TRUE(AskAround(in, 300)) << "round " << round;
  }
  // Both ways of answering were taken.
  EXPECT_GT(paths[int(lumdelta::AnswerPath::Light)] + paths[int(lumdelta::AnswerPath::Heavy)], 0);
  EXPECT_GT(paths[int(lumdelta::AnswerPath::WindowChains)], 0);
  EXPECT_GT(paths[int(lumdelta::AnswerPath::WindowRuns)], 0);
  EXPECT_EQ(regionleft, 0);
  EXPECT_GT(regionleftlong, 0);
}

// Type-3 windows that move on through an old file longer than the region's
// ring, then back inside it, then far back, then far ahead: the region
// follows (forgetting its oldest positions, passing over those beyond the
// window's end, chained anew) and every answer is the walk's.
TEST_F(IndexAgainstLists, Type3RegionFollowsItsWindow) {
  Inputs in(20261220);
  for (int kind : {1, 2, 3}) {
    const std::string old = in.File(kind, 1300000);
    Prepare(old, in.Edit(old), "");
    const int32_t newlength = sources.newfile.length;
    const auto ask = [&](int32_t rs) {
      for (int32_t k = 0; k < 3; k++)
        if (!Same3(std::min(newlength - 1, rs + 7 * k), rs, 10)) return false;
      return true;
    };
    const lumdelta::WindowRegion& region = asking[3]->region;
    for (int32_t rs = 0; rs < 1250000; rs += 24000) ASSERT_TRUE(ask(rs)) << kind << " onward, " << rs;
    EXPECT_GT(region.from, 0) << kind;                  // the oldest were forgotten
    EXPECT_GT(region.to - region.from, 300000) << kind;  // by moving on, not by building anew
    for (int32_t rs = 1200000; rs > 1000000; rs -= 40000) ASSERT_TRUE(ask(rs)) << kind << " back, " << rs;
    ASSERT_TRUE(ask(300000)) << kind << " far back";
    EXPECT_LE(region.from, 300000 - 16384) << kind;  // built anew around it
    EXPECT_LT(region.to, 500000) << kind;
    ASSERT_TRUE(ask(1100000)) << kind << " far ahead";
    EXPECT_GT(region.from, 1000000) << kind;  // built anew there too
  }
}

// A type-3 question whose pattern matches the old file for many KB outside
// the window is located cut short; one whose window holds that match is
// located in full. Both answer as the list walk does.
TEST_F(IndexAgainstLists, Type3PatternsThatMatchFarFromTheWindow) {
  Inputs in(20261219);
  for (int kind : {0, 1, 2}) {
    const std::string old = in.File(kind, 300000);
    // The new file is the old one with a few edits: at most positions it
    // matches the old file for thousands of bytes, at about the same place.
    Prepare(old, in.Edit(old), "");
    for (const int32_t threshold : {10, 2000}) {
      for (int32_t k = 0; k < 100; k++) {
        ASSERT_TRUE(Same3(200000 + k, 20000, threshold)) << kind << " far, " << threshold;
        ASSERT_TRUE(Same3(200000 + k, 200000, threshold)) << kind << " near, " << threshold;
      }
    }
  }
}

// The suffix made of the sources' last byte alone sorts among the two-byte
// suffixes that begin with the byte below it and 0xff; the search must not
// take it for one of them.
TEST_F(IndexAgainstLists, LastByteOfTheSources) {
  for (const char last : {'f', '\x01', '\xff'}) {
    const std::string end(1, last);
    // The new file's bytes sort after the only other suffix that begins with
    // the byte below `last` and 0xff.
    const std::string below = std::string(1, char(last - 1)) + "\xff";
    const std::string body = below + "\xf0\xf1\xf2\xf3\xf4\xf5";
    for (const std::string& patch : {std::string(), "LDX2" + std::string(8, '\0') + "qq" + body + end}) {
      Prepare("xyz" + body + end, body + end + "\xff\xfe", patch);
      for (int32_t newposition = 0; newposition < sources.newfile.length; newposition++)
        for (int32_t rs : {0, 3, 20})
          for (int32_t type : {1, 2, 4}) ASSERT_TRUE(Same1(newposition, rs, type, 0));
    }
  }
}

// Every position of small files, every relative base class, every threshold
// from VARY -3 to +5 and the extreme ones.
TEST_F(IndexAgainstLists, EveryPositionOfSmallFiles) {
  Inputs in(7);
  for (int round = 0; round < 12; round++) {
    const std::string old = in.File(round % 5, 300 + in.Below(900));
    const std::string neu = in.Edit(old) + old.substr(0, in.Below(200));
    const std::string patch = round % 3 ? "" : "LDX2" + std::string(8, '\0') + in.Edit(old).substr(0, 400);
    Prepare(old, neu, patch);
    const int32_t n = sources.newfile.length;
    for (int32_t newposition = 0; newposition < n; newposition++) {
      const int32_t rs = int32_t(in.Below(size_t(sources.oldfile.length + sources.patchfile.length) + 1));
      for (int32_t type : {1, 2, 4})
        for (int32_t threshold : {0, 3, 8, 0x3ff0, 0x3fff, 0xfffff0})
          ASSERT_TRUE(Same1(newposition, newposition % 2 ? rs : 0, type, threshold));
      for (int32_t threshold : {7, 10, 15, 0xfffff0}) ASSERT_TRUE(Same3(newposition, rs, threshold));
    }
  }
}

// Runs longer than the type-2 cap, in the old file and in the patch file, so
// that walks end early and the patch-file walk meets its first candidate only.
TEST_F(IndexAgainstLists, RunsLongerThanTheTypeTwoCap) {
  Inputs in(3);
  const std::string zeros(20000, '\0');
  const std::string old = in.File(0, 3000) + zeros + in.File(2, 5000) + std::string(17000, '\0') + in.File(0, 100);
  const std::string neu = in.File(0, 100) + std::string(40000, '\0') + in.File(2, 2000) + old.substr(2000, 9000);
  const std::string patch = "LDX2" + std::string(8, '\0') + in.File(0, 50) + std::string(17000, '\0') + "xyz" +
                            std::string(16383, '\0');
  Prepare(old, neu, patch);
  // The list walks measure every position of a run to its end unless they end
  // early, so the questions are chosen: at the new file's run with 16383
  // zeros or more ahead (walks end early), just after that, and at its end.
  const int32_t run = 100, runend = 40100;
  for (int32_t newposition : {run, run + 1, runend - 16383, runend - 16382, runend - 3, runend + 5}) {
    for (int32_t rs : {0, 3100, int32_t(old.size()) + 12, int32_t(old.size()) + 17000})
      for (int32_t threshold : {3, 16380}) ASSERT_TRUE(Same1(newposition, rs, 2, threshold));
  }
  for (int32_t newposition : {run, runend - 16382}) {
    for (int32_t type : {1, 4}) ASSERT_TRUE(Same1(newposition, 3000, type, 3));
    ASSERT_TRUE(Same3(newposition, 3000, 10));
  }
  EXPECT_GT(paths[int(lumdelta::AnswerPath::EarlyEnd)], 0);
}

// Matches of 127/128/129, 63/64/65 and 65535/65536 bytes at every position
// cost class, so that shorter matches of a cheaper length field compete.
TEST_F(IndexAgainstLists, MatchesAroundLengthFieldSteps) {
  Inputs in(5);
  const std::string body = in.File(0, 70000);
  std::string old = in.File(0, 300);
  for (int32_t length : {62, 63, 64, 65, 126, 127, 128, 129, 65534, 65535, 65536, 65537})
    old += body.substr(0, size_t(length)) + in.File(0, 40);
  old += in.File(0, 0x5000) + body.substr(0, 129) + "!" + in.File(0, 300) + body.substr(0, 127) + "?";
  const std::string neu = body + in.File(0, 50) + body.substr(0, 128) + "#";
  Prepare(old, neu, "LDX2" + std::string(8, '\0') + body.substr(0, 300) + "%" + body.substr(0, 64));
  for (int32_t newposition : {0, 1, 2, 70050, 70051}) {
    for (int32_t rs = 0; rs < int32_t(old.size()); rs += 97) {
      for (int32_t type : {1, 2, 4})
        for (int32_t threshold : {0, 3, 8}) ASSERT_TRUE(Same1(newposition, rs, type, threshold));
      ASSERT_TRUE(Same3(newposition, rs, 10));
    }
  }
  // Type-3 thresholds at the length-field steps: a match just past a step
  // gains less than a shorter one that the threshold refuses.
  for (int32_t newposition : {0, 70050})
    for (int32_t rs = 0; rs < int32_t(old.size()); rs += 997)
      for (int32_t threshold : {126, 127, 128, 129, 65535, 65536}) ASSERT_TRUE(Same3(newposition, rs, threshold));
}

}  // namespace
