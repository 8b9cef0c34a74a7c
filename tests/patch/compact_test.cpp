// Compact entries through lumfix's driver, in-process: round trips of steps
// over the old file, hostile entries (each: its message, status 15, the new
// file gone), and LDX3 files that mix block and compact entries, applied by
// entry and with RECURSIVE.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bigendian.h"
#include "compactwriter.h"
#include "lumfix.h"
#include "patchwriter.h"
#include "tempdir.h"

namespace {

using lumtest::Bytes;
using lumtest::CompactParts;
using lumtest::CompactStreams;
using lumtest::Step;
namespace compact = lum::compact;

struct Applied {
  lum::Status status;
  std::string printed;  // the failure's text
  bool exists;          // the new file is there
  Bytes newfile;
};

// This is the callback for `lum::Output`. The context must be a live `std::string`, and the text
// is taken by length, so it needs no terminating zero.
int Collect(void* context, const char* text, size_t length) {
  static_cast<std::string*>(context)->append(text, length);
  return 0;
}

// The old, patch and new files of a test sit in one temporary directory under fixed names.
// Successive `Apply` calls within a test reuse them, so a new file from one call is still there
// when the next one starts.
class Compact : public ::testing::Test {
 protected:
  lumtest::TempDir dir;
  std::string oldname = dir / "old", patchname = dir / "patch", newname = dir / "new";

  // Writes both inputs afresh and runs the driver on them. An earlier call's new file is not
  // removed first, so `exists` being false after a successful run means that the failing run got
  // rid of the old result too.
  Applied Apply(const Bytes& patch, const Bytes& old, bool recursive = false) {
    lumtest::WriteFile(oldname, old);
    lumtest::WriteFile(patchname, patch);
    // This must outlive the `LumFix` call, because `out.context` points at it. The collected text
    // is dropped at the end; tests look at `printed`, which is filled separately.
    std::string text;
    lum::Output out;
    out.write = Collect;
    out.context = &text;
    lumfix::Options options;
    options.recursive = recursive;
    options.quiet = true;
    Applied a;
    a.status = lumfix::LumFix(oldname.c_str(), patchname.c_str(), newname.c_str(), options, out, &a.printed);
    a.exists = lumtest::FileExists(newname);
    if (a.exists) a.newfile = lumtest::ReadFile(newname);
    return a;
  }

  // The patch file's name in a message.
  std::string Named(const char* format) {
    std::string s = format;
    // The format must contain `%s`. Without it `find` gives `npos` and `replace` throws, which is
    // why callers with fixed messages compare them directly.
    s.replace(s.find("%s"), 2, patchname);
    return s;
  }
};

// An entry with one stream's coded bytes (stream `s`) made from other decoded bytes.
CompactParts Recode(CompactParts parts, int s, const Bytes& decoded) {
  // The stream is compressed without a dictionary, and its declared decoded size is left as it
  // was. A caller that changes the decoded length must therefore set that field itself, or gets an
  // entry whose declaration disagrees with its stream.
  std::vector<unsigned char> coded;
  EXPECT_EQ(compact::Compress(compact::Stream(s), reinterpret_cast<const unsigned char*>(decoded.data()),
                              decoded.size(), nullptr, 0, &coded),
            compact::Fault::None);
  parts.coded[s].assign(coded.begin(), coded.end());
  lumtest::FitSizes(parts);
  return parts;
}

// A step is a copy length, a literal length and a jump. The jump counts from the end of the copy.
// In "moved blocks", {1, 0, 3000} copies from 0 and moves to 1 + 3000 = 3001; {999, 3, -4000}
// copies up to 4000, adds "new" and returns to 0; {2000, 0, 2500} goes on to 4500 for the last 500
// bytes.
TEST_F(Compact, StepsRebuildTheNewFile) {
  const Bytes text = lumtest::Noise(5000, 1);
  // A long file whose copies cross the decoder's buffers and windows, and
  // jump back.
  const Bytes big = lumtest::Noise(700000, 2);
  Bytes shifted = big;
  // One byte in 64 differs from `big`, so the long copies carry differences that are not zero as
  // well as long runs that are.
  for (size_t i = 0; i < shifted.size(); i += 64) shifted[i] = char(shifted[i] + 8);
  const struct {
    const char* what;
    Bytes old, neu;
    std::vector<Step> steps;
  } cases[] = {
      {"empty new file", text, "", {}},
      {"empty old file", "", "abc", {{0, 3, 0}}},
      {"one byte", text, "x", {{0, 1, 0}}},
      {"identical", text, text, {{5000, 0, 0}}},
      {"all different", text, lumtest::Noise(5000, 9), {{0, 5000, 0}}},
      {"the last byte of the old file", text, "q" + text.substr(4999), {{0, 1, 4999}, {1, 0, 0}}},
      {"moved blocks",
       text,
       text.substr(3000, 1000) + "new" + text.substr(0, 2000) + text.substr(4500),
       {{1, 0, 3000}, {999, 3, -4000}, {2000, 0, 2500}, {500, 0, 0}}},
      {"copies with differences, jumping far back",
       big,
       shifted.substr(600000) + shifted.substr(0, 400000) + "tail",
       {{1, 0, 600000}, {99999, 0, -700000}, {400000, 4, 123}}},
      {"a step of literals only between copies", text, text.substr(0, 10) + "zz" + text.substr(10, 10),
       {{10, 2, 0}, {10, 0, -1000000}}},
  };
  // The last step's jump has no copy after it. The final case ends at 20 - 1000000, far in front
  // of the old file, and is still expected to apply.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CompactParts parts = lumtest::CodeStreams(lumtest::StepStreams(c.old, c.neu, c.steps),
                                                    uint32_t(c.steps.size()), uint32_t(c.neu.size()));
    const Applied a = Apply(lumtest::BuildCompactPatchFile({lumtest::CompactEntry(c.old, c.neu, parts)}), c.old);
    EXPECT_EQ(a.status, lum::Status::Ok) << a.printed;
    EXPECT_TRUE(a.newfile == c.neu);
  }
}

// Starts from one good entry and spoils one aspect per case, keeping the other fields consistent
// where needed so that the expected check is the one that fails.
TEST_F(Compact, HostileEntries) {
  const Bytes old = lumtest::Noise(1000, 4);
  // The first step copies one byte from 0 (with its difference) to move on.
  const Bytes neu = "x" + old.substr(100, 300) + "literal bytes" + old.substr(0, 50);
  // The copies take 1 + 300 + 50 = 351 bytes with differences and the literals 13, which makes the
  // 364 bytes of `neu`. The positions run 0, then 1 + 99 = 100, then 400 - 400 = 0.
  const std::vector<Step> steps = {{1, 0, 99}, {300, 13, -400}, {50, 0, 0}};
  const CompactStreams streams = lumtest::StepStreams(old, neu, steps);
  const CompactParts good = lumtest::CodeStreams(streams, 3, uint32_t(neu.size()));
  // Replaces the steps and differences and declares their true sizes and count. The size checks
  // then have nothing to object to, and the failure comes from what the steps do.
  const auto with_control = [&](std::vector<Step> s, Bytes differences) {
    CompactParts p = Recode(good, compact::Control, lumtest::ControlOf(s));
    p.header.streams[compact::Control].decoded = uint32_t(lumtest::ControlOf(s).size());
    p.blocks = uint32_t(s.size());
    p = Recode(p, compact::Differences, differences);
    p.header.streams[compact::Differences].decoded = uint32_t(differences.size());
    return p;
  };
  struct Case {
    const char* what;
    // A function rather than bytes, so each patch is built in the loop, under its own trace. The
    // lambdas refer to locals of this test, so the table must not outlive it.
    std::function<Bytes()> patch;
    const char* message;
  };
  const auto file = [&](const CompactParts& parts) {
    return lumtest::BuildCompactPatchFile({lumtest::CompactEntry(old, neu, parts)});
  };
  // The change is made on a copy, so `good` stays intact for the other cases. Changes to the
  // length of a coded stream or the layout call `FitSizes` themselves; cases about wrong sizes
  // leave it out.
  const auto changed = [&](std::function<void(CompactParts&)> change) {
    CompactParts p = good;
    change(p);
    return file(p);
  };
  const Bytes literals = streams[compact::Literals];
  const Case cases[] = {
      {"literal stream decodes longer than declared",
       [&] { return file(Recode(good, compact::Literals, literals + "!")); },
       "Bad patchfile %s (stream longer than declared)\n\n"},
      {"literal stream decodes shorter than declared",
       [&] { return file(Recode(good, compact::Literals, literals.substr(1))); },
       "Bad patchfile %s (stream shorter than declared)\n\n"},
      {"control stream holds a fourth step",
       [&] {
         // The step count and the declared control size still describe three steps.
         CompactParts p = Recode(good, compact::Control, lumtest::ControlOf({steps[0], steps[1], steps[2], {1, 0, 0}}));
         return file(p);
       },
       "Bad patchfile %s (stream longer than declared)\n\n"},
      {"copy past the end of the old file",
       [&] { return file(with_control({{1, 0, 899}, {300, 13, 0}, {50, 0, 0}}, Bytes(351, '\0'))); },
       "Bad patchfile %s (position out of range)\n\n"},
      {"copy in front of the old file",
       [&] { return file(with_control({{1, 0, -2}, {300, 13, 0}, {50, 0, 0}}, Bytes(351, '\0'))); },
       "Bad patchfile %s (position out of range)\n\n"},
      {"jump beyond 64 bits",
       [&] {
         // The first copy ends at 300, and 300 + INT64_MAX no longer fits a signed 64-bit
         // position. The copies still add up to 351 bytes and the literals to 13.
         return file(with_control({{300, 0, INT64_MAX}, {1, 13, INT64_MAX}, {50, 0, 0}}, Bytes(351, '\0')));
       },
       "Bad patchfile %s (position out of range)\n\n"},
      {"a step that produces nothing",
       [&] { return file(with_control({{1, 0, 99}, {300, 13, -400}, {0, 0, 0}, {50, 0, 0}}, streams[1])); },
       "Bad patchfile %s (steps do not match sizes)\n\n"},
      {"steps that leave differences unused",
       [&] { return file(with_control({{1, 0, 99}, {300, 13, -400}, {49, 0, 0}}, streams[1])); },
       "Bad patchfile %s (steps do not match sizes)\n\n"},
      {"unknown codec", [&] { return changed([](CompactParts& p) { p.header.codec = 3; }); },
       "Bad patchfile %s (unknown compression method)\n\n"},
      {"predicted, a layout of an image the old file does not have",
       [&] {
         return changed([](CompactParts& p) {
           p.header.codec = 2;
           // The length is given because a plain string literal would end at the zero byte.
           p.layout = Bytes("\x01\x00", 2);
           lumtest::FitSizes(p);
         });
       },
       "Bad patchfile %s (bad entry header)\n\n"},
      {"predicted, a byte behind the layout",
       [&] {
         return changed([](CompactParts& p) {
           p.header.codec = 2;
           p.layout = Bytes("\x00\x00", 2);
           lumtest::FitSizes(p);
         });
       },
       "Bad patchfile %s (bad entry header)\n\n"},
      {"reserved flag", [&] { return changed([](CompactParts& p) { p.header.flags = 0x80; }); },
       "Bad patchfile %s (bad entry header)\n\n"},
      {"entry too short for its header",
       [&] {
         lumtest::Entry e = lumtest::CompactEntry(old, neu, good);
         // The cut is made before the patch file is built around the entry, so the entry is short
         // but the file is not truncated.
         e.stream = e.stream.substr(0, 31);
         return lumtest::BuildCompactPatchFile({e});
       },
       "Bad patchfile %s (bad entry header)\n\n"},
      {"truncated stream",
       [&] {
         return changed([](CompactParts& p) {
           p.coded[compact::Literals].resize(p.coded[compact::Literals].size() - 5);
           // With the coded sizes brought into line again, the missing bytes show up when the
           // stream is decoded, not as sizes that fail to add up.
           lumtest::FitSizes(p);
         });
       },
       "Bad patchfile %s (truncated stream)\n\n"},
      {"bytes behind a stream",
       [&] {
         return changed([](CompactParts& p) {
           p.coded[compact::Control] += "zz";
           // The two extra bytes count as part of the control stream's coded size, so they are
           // found behind the end of its compressed data.
           lumtest::FitSizes(p);
         });
       },
       "Bad patchfile %s (bytes behind end of stream)\n\n"},
      {"corrupt stream",
       [&] {
         return changed([](CompactParts& p) {
           // The length is unchanged, so no sizes need fitting.
           p.coded[compact::Differences][0] = '\x03';
         });
       },
       "Bad patchfile %s (corrupt compressed stream)\n\n"},
      {"coded sizes that miss patchsize",
       [&] { return changed([](CompactParts& p) { p.header.streams[compact::Literals].coded++; }); },
       "Bad patchfile %s (sizes do not add up)\n\n"},
      {"decoded sizes that miss the new file's",
       [&] { return changed([](CompactParts& p) { p.header.newsize++; }); },
       "Bad patchfile %s (sizes do not add up)\n\n"},
      {"more steps than new bytes",
       [&] { return changed([](CompactParts& p) { p.blocks = 400; }); }, "Bad patchfile %s (sizes do not add up)\n\n"},
      {"a huge new file", [&] { return changed([](CompactParts& p) { p.header.newsize = 0x80000000; }); },
       "Bad patchfile %s (new file too large)\n\n"},
      {"huge declared streams",
       [&] {
         return changed([](CompactParts& p) {
           p.header.newsize = 0x7fffffff;
           // 0x7fffff00 differences and 0xff literals give exactly the declared new size,
           // 0x7fffffff. The sums hold, and the entry is refused when a real, short stream ends
           // early.
           p.header.streams[compact::Differences].decoded = 0x7fffff00;
           p.header.streams[compact::Literals].decoded = 0xff;
           p.blocks = 0x10000000;
           p.header.streams[compact::Control].decoded = 0xfffffffe;
         });
       },
       "Bad patchfile %s (stream shorter than declared)\n\n"},
      {"entry runs past the end of the file",
       [&] {
         Bytes patch = file(good);
         patch.resize(patch.size() - 1);
         // Recomputed after the cut, so that the missing byte is the fault reported and not the
         // checksum.
         lumtest::FixTotalChecksum(patch);
         return patch;
       },
       "Bad patchfile (unexpected end of file)\n"},
      {"a compact entry in an LDX2 file",
       [&] { return lumtest::BuildPatchFile({lumtest::CompactEntry(old, neu, good)}); },
       "Bad patchfile (illegal block type)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Applied a = Apply(c.patch(), old);
    EXPECT_EQ(a.status, lum::Status::Failed);
    // Messages without `%s` do not name the patch file and are compared as they stand.
    EXPECT_EQ(a.printed, std::string(c.message).find("%s") != std::string::npos ? Named(c.message) : c.message);
    EXPECT_FALSE(a.exists);
  }
  // The good entry itself applies.
  EXPECT_TRUE(Apply(file(good), old).newfile == neu);
}

// Four versions: v0 -> v1 by a block entry, v1 -> v3 and v2 -> v3 by compact
// entries, the second continuing the first's dictionaries. The version v1 -> v2
// as well, so that RECURSIVE goes v0 -> v1 -> v2 -> v3 across both kinds.
class Versions : public Compact {
 protected:
  // Each version is built from the one before, so the order of these members matters: they are
  // initialized in order of declaration.
  Bytes v0 = lumtest::Noise(3000, 10);
  Bytes v1 = v0.substr(0, 2000) + "version one" + v0.substr(2500);
  Bytes v2 = v1.substr(500) + "version two, with a longer literal than before";
  Bytes v3 = v2.substr(0, 1000) + "version three: new text that both entries carry" + v2.substr(1200);

  // Builds the three entries in version order. With `continues`, the last one is compressed
  // against the decoded streams of the v1 -> v2 entry. `second`, if given, receives the coded
  // literals of that last entry, for comparing sizes.
  Bytes Build(bool continues, Bytes* second = nullptr) {
    const lumtest::Entry blocks =
        lumtest::MakeEntry(v0, v1, 1, {lumtest::Match(0, 2000), lumtest::Data("version one"), lumtest::Match(2500, 500)});
    const size_t v1len = v1.size() - 500;
    // `v1len` is what v2 keeps of v1, 2511 - 500 = 2011 bytes. The first copy yields one of them
    // and moves to 1 + 500 = 501; the second yields the other 2010 and then the 46 literal bytes.
    const std::vector<Step> s12 = {{1, 0, 500}, {v1len - 1, v2.size() - v1len, 0}};
    const CompactStreams a = lumtest::StepStreams(v1, v2, s12);
    const lumtest::Entry e12 = lumtest::CompactEntry(v1, v2, lumtest::CodeStreams(a, 2, uint32_t(v2.size())));
    const size_t tail = v2.size() - 1200;
    // After 1000 bytes and 47 literals, the jump of 200 skips the part of v2 that v3 drops, and
    // the tail is copied from 1200.
    const std::vector<Step> s23 = {{1000, 47, 200}, {tail, 0, 0}};
    const CompactStreams b = lumtest::StepStreams(v2, v3, s23);
    const CompactParts pb = lumtest::CodeStreams(b, 2, uint32_t(v3.size()), continues ? &a : nullptr);
    if (second) *second = pb.coded[compact::Literals];
    const lumtest::Entry e23 = lumtest::CompactEntry(v2, v3, pb);
    return lumtest::BuildCompactPatchFile({blocks, e12, e23});
  }
};

TEST_F(Versions, EachEntryAppliesAndRecursiveGoesThroughAll) {
  for (bool continues : {false, true}) {
    SCOPED_TRACE(continues ? "continuing" : "standing alone");
    const Bytes patch = Build(continues);
    EXPECT_TRUE(Apply(patch, v0).newfile == v1);
    EXPECT_TRUE(Apply(patch, v1).newfile == v2);
    // In the continuing patch this run starts at v2, so the dictionaries have to come from the
    // streams of an entry that is not itself being applied.
    EXPECT_TRUE(Apply(patch, v2).newfile == v3);
    const Applied all = Apply(patch, v0, true);
    EXPECT_EQ(all.status, lum::Status::Ok) << all.printed;
    EXPECT_TRUE(all.newfile == v3);
  }
}

TEST_F(Versions, AContinuingEntryNeedsTheEarlierOnesIntact) {
  Bytes alone, continued;
  Build(false, &alone);
  Build(true, &continued);
  // The new text of v3 repeats in the earlier entry's literals.
  EXPECT_LT(continued.size(), alone.size());
  // Entry 2 declares 64 control bytes for its 2 steps: it is refused, and so
  // is entry 3 when it takes its dictionaries from it, not when it stands alone.
  for (bool continues : {false, true}) {
    SCOPED_TRACE(continues ? "continuing" : "standing alone");
    Bytes patch = Build(continues);
    // The first entry follows the 12-byte file header and begins with its big-endian patchsize,
    // which counts the bytes behind that field. Hence 12 + 4 + patchsize is where entry 2 starts.
    const size_t entry2 = 12 + 4 + lum::get32(reinterpret_cast<const unsigned char*>(patch.data()) + 12);
    // 24 bytes of entry header come first; byte 11 behind them is the low byte of the declared
    // control size.
    patch[entry2 + 24 + 11] = 64;
    lumtest::FixTotalChecksum(patch);
    // The block entry is untouched and needs nothing from entry 2. This run also leaves a new file
    // behind, which the failing run below has to remove.
    EXPECT_TRUE(Apply(patch, v0).newfile == v1);
    const Applied a = Apply(patch, v1);
    EXPECT_EQ(a.printed, Named("Bad patchfile %s (sizes do not add up)\n\n"));
    EXPECT_FALSE(a.exists);
    // Entry 3's own bytes are intact in both variants. When it continues, the error reported is
    // the one found in entry 2.
    const Applied b = Apply(patch, v2);
    if (continues) {
      EXPECT_EQ(b.printed, Named("Bad patchfile %s (sizes do not add up)\n\n"));
      EXPECT_FALSE(b.exists);
    } else {
      EXPECT_TRUE(b.newfile == v3);
    }
    // RECURSIVE stops at entry 2, and removes its new file.
    const Applied all = Apply(patch, v0, true);
    EXPECT_EQ(all.status, lum::Status::Failed);
    // The step v0 -> v1 succeeds before the failure, yet its result must not remain as the new
    // file.
    EXPECT_FALSE(all.exists);
  }
}

}  // namespace
