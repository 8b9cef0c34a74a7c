// Seeded round trips: generated old/new pairs go through lumdelta (quick mode,
// every MODE, AUTO and AUTO DEEP) and back out of lumfix, which must rebuild the new file exactly.
// Chains of versions go into one patch file, so later entries are appended to
// patch files that already hold several.
//
// On failure the seed and case number are printed. LUM_ROUNDTRIP_SEED sets the
// seed and LUM_ROUNDTRIP_CASE replays a single case; the files of a failing
// case are kept when LUM_ROUNDTRIP_KEEP names a directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "runprogram.h"
#include "tempdir.h"

namespace {

using Bytes = std::string;

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  size_t Below(size_t n) { return n == 0 ? 0 : size_t(rng_() % n); }

  // A file of one kind: noise, text, binary with many zeros, long runs.
  Bytes File(size_t size) {
    Bytes out;
    const int kind = int(Below(4));
    const char* words[] = {"delta ", "patch ", "block ", "match ", "\n", "version ", "the ", "file "};
    while (out.size() < size) {
      switch (kind) {
        case 0: out += char(rng_()); break;
        case 1: out += words[Below(8)]; break;
        case 2: out += Below(3) ? char(0) : char(rng_()); break;
        default: out += Bytes(1 + Below(300), char(Below(3))); break;
      }
    }
    out.resize(size);
    return out;
  }

  // The next version of `old`: insertions, deletions, replacements, moved
  // blocks and runs of one byte.
  Bytes Edit(const Bytes& old) {
    Bytes out = old;
    const size_t edits = Below(12);
    for (size_t k = 0; k < edits; k++) {
      const size_t at = Below(out.size() + 1);
      const size_t len = 1 + Below(Below(4) ? 40 : 3000);
      switch (Below(5)) {
        case 0: out.insert(at, File(len)); break;
        case 1: out.erase(at, len); break;
        case 2: out.replace(at, len, File(len)); break;
        case 3: {  // move a block elsewhere
          const Bytes piece = out.substr(at, len);
          out.erase(at, len);
          out.insert(Below(out.size() + 1), piece);
          break;
        }
        default: out.insert(at, Bytes(len * 10, char(rng_()))); break;
      }
    }
    return out;
  }

 private:
  std::mt19937_64 rng_;
};

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = getenv(name);
  return v && *v ? strtoull(v, nullptr, 10) : fallback;
}

TEST(RoundTrip, EveryCodingRebuildsEveryVersion) {
  const uint64_t seed = EnvNumber("LUM_ROUNDTRIP_SEED", 20260216);
  const uint64_t only = EnvNumber("LUM_ROUNDTRIP_CASE", 0);
  const int cases = 40;
  for (int c = 1; c <= cases; c++) {
    if (only != 0 && uint64_t(c) != only) continue;
    Generator gen(seed * 1000003 + uint64_t(c));
    lumtest::TempDir dir;
    // A chain of versions; sizes from empty to a few hundred KB.
    const size_t sizes[] = {0, 1, 100, 5000, 30000, 120000};
    std::vector<Bytes> versions{gen.Below(8) == 0 ? Bytes() : gen.File(sizes[gen.Below(6)])};
    const size_t count = 2 + gen.Below(3);
    while (versions.size() < count) versions.push_back(gen.Below(10) == 0 ? Bytes() : gen.Edit(versions.back()));
    const std::string where = "seed " + std::to_string(seed) + " case " + std::to_string(c);
    if (const char* keep = getenv("LUM_ROUNDTRIP_KEEP"))
      for (size_t v = 0; v < versions.size(); v++)
        lumtest::WriteFile(std::string(keep) + "/v" + std::to_string(v), versions[v]);

    const std::vector<std::vector<std::string>> codings = {
        {}, {"MODE", "1"}, {"MODE", "2"}, {"MODE", "3"}, {"MODE", "4"}, {"AUTO"}, {"AUTO", "DEEP"}};
    for (const auto& coding : codings) {
      std::string mode = "quick";
      if (!coding.empty()) mode = coding[0] == "AUTO" ? (coding.size() > 1 ? "auto-deep" : "auto") : coding[1];
      const std::string patch = "p" + mode + ".pch";
      for (size_t v = 0; v + 1 < versions.size(); v++) {
        const std::string oldname = "v" + std::to_string(v), newname = "v" + std::to_string(v + 1);
        lumtest::WriteFile(dir / oldname, versions[v]);
        lumtest::WriteFile(dir / newname, versions[v + 1]);
        std::vector<std::string> args{oldname, newname, patch};
        args.insert(args.end(), coding.begin(), coding.end());
        auto made = lumtest::RunProgram(LUMDELTA_PATH, args, dir.path());
        // An old version equal to an earlier one already has its entry.
        bool seen = false;
        for (size_t w = 0; w < v; w++) seen |= versions[w] == versions[v];
        ASSERT_EQ(made.status, seen ? 5 : 0) << where << " mode " << mode << " v" << v << "\n" << made.out;
      }
      // Every entry still applies after the later ones were appended.
      for (size_t v = 0; v + 1 < versions.size(); v++) {
        const std::string oldname = "v" + std::to_string(v);
        auto fixed = lumtest::RunProgram(LUMFIX_PATH, {oldname, patch, "out"}, dir.path());
        ASSERT_EQ(fixed.status, 0) << where << " mode " << mode << " v" << v << "\n" << fixed.out;
        // With repeated versions the first entry for that old file decides.
        size_t first = 0;
        while (versions[first] != versions[v]) first++;
        ASSERT_TRUE(lumtest::ReadFile(dir / "out") == versions[first + 1]) << where << " mode " << mode << " v" << v;
      }
    }
  }
}

}  // namespace
