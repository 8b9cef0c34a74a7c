// lumdelta's codings 1, 2 and 4 and the AUTO optimiser end to end: exact
// transcripts, the pass rules (numbering, ties, the early stop), temporary file
// failures, copies out of the patch file, and AUTO's choice checked against
// the MODE runs it stands for.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "entrychain.h"
#include "patchwriter.h"
#include "runprogram.h"
#include "tempdir.h"

namespace {

using lumtest::Bytes;
using lumtest::ReadFile;
using lumtest::WriteFile;

const std::string kUp = "\x1b[1A\x1b[K";
const Bytes kOld = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-";
// The first 20 bytes, "***", 30 more: the finders are asked at 0, 20, 21, 22, 23.
const Bytes kNew = kOld.substr(0, 20) + "***" + kOld.substr(20, 30);
const std::string kProgress = "\r  0%\r 37%\r 39%\r 41%\r 43%";

struct EntryHeader {
  uint32_t patchsize, filesize, crcold, crcnew, type, blocks;
  size_t start;  // offset of patchsize
};

// Every entry header of a patch file, read as the programs read them.
std::vector<EntryHeader> Entries(const Bytes& patch) {
  std::vector<EntryHeader> out;
  const auto* image = reinterpret_cast<const unsigned char*>(patch.data());
  lum::PatchHeader header;
  lum::GetPatchHeader(image, int64_t(patch.size()), &header);
  lum::PatchBytes bytes = lum::ImageBytes(image, int64_t(patch.size()));
  for (lum::EntryChain chain = lum::FirstEntry(header.entrycount); chain.number != 0;) {
    lum::EntryHeader e;
    if (!lum::ReadEntryHeader(bytes, chain.entry, true, &e)) {
      ADD_FAILURE() << "entry " << chain.number << " lies beyond the end of the patch file";
      break;
    }
    out.push_back({e.patchsize, e.filesize, e.CRCold, e.CRCnew, e.type, e.blocks, size_t(chain.entry)});
    lum::NextEntry(chain, e.patchsize);
  }
  return out;
}

// True when a type-1 block stream holds no data block.
bool OnlyMatches(const Bytes& stream, uint32_t blocks) {
  size_t at = 0;
  for (uint32_t k = 0; k < blocks; k++) {
    const uint8_t head = uint8_t(stream[at++]);
    uint32_t length = head & 0x7f;
    if (length == 0) {
      length = uint32_t(uint8_t(stream[at])) << 8 | uint8_t(stream[at + 1]);
      at += 2;
      if (length == 0) {
        length = uint32_t(uint8_t(stream[at])) << 16 | uint32_t(uint8_t(stream[at + 1])) << 8 | uint8_t(stream[at + 2]);
        at += 3;
      }
    }
    if (!(head & 0x80)) return false;
    const uint8_t code = uint8_t(stream[at++]);
    at += code <= 252 ? 0 : code == 253 ? 2 : code == 254 ? 3 : 4;
  }
  return true;
}

std::string Hex8(uint32_t v) {
  char s[16];
  snprintf(s, sizeof s, "%08x", v);
  return s;
}

std::string Row(const EntryHeader& e) {
  char s[128];
  snprintf(s, sizeof s, "%9u | %08x | %08x |%5u |%10u |%8u\n", e.filesize, e.crcold, e.crcnew, e.type, e.patchsize,
           e.blocks & 0x7fffffff);
  return s;
}

// Everything after the block stream of a run that created p.pch with one entry.
std::string Closing(const Bytes& patch) {
  return " CRC old...\n" + kUp + " CRC new...\n" + kUp + " Final check:\n CRC total...\n" + kUp + " CRC total " +
         Hex8(lumtest::Crc(patch.substr(8))) +
         "\n File p.pch contains patches for 1 file.\n filesize |   CRCold |   CRCnew | type | patchsize |  blocks\n" +
         Row(Entries(patch)[0]) + "Finished.\n";
}

const std::string kHead = "Sorting old...\n\x1b[1A\x1b[K\x1b[1A\nWorking on old\n Creating patchfile\n\n";

class AutoCli : public ::testing::Test {
 protected:
  lumtest::TempDir dir;

  lumtest::RunResult Delta(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    return lumtest::RunProgram(LUMDELTA_PATH, args, dir.path(), env);
  }
  void Files(const Bytes& old, const Bytes& neu) {
    WriteFile(dir / "old", old);
    WriteFile(dir / "new", neu);
  }
  Bytes Patch() { return ReadFile(dir / "p.pch"); }
  void ExpectApplies(const std::string& old, const Bytes& expected) {
    auto r = lumtest::RunProgram(LUMFIX_PATH, {old, "p.pch", "out", "QUIET"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFile(dir / "out"), expected);
  }
};

TEST_F(AutoCli, Transcripts) {
  Files(kOld, kNew);
  auto r = Delta({"old", "new", "p.pch", "AUTO"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::string passes;
  for (int t = 1; t <= 4; t++) passes += "\r" + kUp + " Pass " + std::to_string(t) + " of 4\n" + kProgress;
  EXPECT_EQ(r.out, kHead + passes + "\r\x1b[K 100%\n" + Closing(Patch()));
  EXPECT_EQ(Entries(Patch())[0].type, 1u);  // types 1, 3 and 4 tie at 28 bytes; the first stays
  ExpectApplies("old", kNew);

  remove((dir / "p.pch").c_str());
  r = Delta({"verbose", "old", "new", "p.pch", "auto"});
  ASSERT_EQ(r.status, 0) << r.out;
  const int sizes[] = {28, 30, 28, 28};
  passes.clear();
  for (int t = 1; t <= 4; t++)
    passes += "\r" + kUp + " Pass " + std::to_string(t) + " of 4\n" + kProgress + "\r\x1b[1A\x1b[14C      " +
              std::to_string(sizes[t - 1]) + "\n\n";
  EXPECT_EQ(r.out, kHead + passes + "\x1b[1A\r\x1b[K" + Closing(Patch()));

  remove((dir / "p.pch").c_str());
  r = Delta({"old", "new", "p.pch", "AUTO", "DEEP", "VERBOSE"});
  ASSERT_EQ(r.status, 0) << r.out;
  passes.clear();
  const int deepsizes[] = {28, 28, 28, 30, 30, 30, 28, 28, 28, 28, 28, 28};
  for (int p = 1; p <= 12; p++) {
    char line[64];
    snprintf(line, sizeof line, " Pass %2d of %2d\n", p, 12);
    passes += "\r" + kUp + line + kProgress + "\r\x1b[1A\x1b[14C      " + std::to_string(deepsizes[p - 1]) + "\n\n";
  }
  EXPECT_EQ(r.out, kHead + passes + "\x1b[1A Best result with MODE 1 VARY -1.\n\n\x1b[1A\r\x1b[K" + Closing(Patch()));
}

TEST_F(AutoCli, IdenticalFilesStopAfterTheFirstPass) {
  Bytes old;
  for (int i = 0; i < 300; i++) old += char('A' + (i * 7) % 26) + std::to_string(i);
  Files(old, old);
  auto r = Delta({"old", "new", "p.pch", "AUTO", "DEEP", "VERBOSE"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(" Pass  1 of 12\n"), std::string::npos);
  EXPECT_EQ(r.out.find(" Pass  2 of 12\n"), std::string::npos);
  EXPECT_NE(r.out.find("\x1b[1A Oldfile and newfile are identical.\n\n\x1b[1A Best result with MODE 1 VARY -1.\n\n"),
            std::string::npos);
  EXPECT_EQ(Entries(Patch())[0].type, 1u);
  ExpectApplies("old", old);

  // An empty new file: no block at all, the flag stays, one pass.
  remove((dir / "p.pch").c_str());
  Files(old, "");
  r = Delta({"old", "new", "p.pch", "AUTO"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find(" Pass 2 of 4"), std::string::npos);
  const EntryHeader e = Entries(Patch())[0];
  EXPECT_EQ(e.type, 1u);
  EXPECT_EQ(e.patchsize, 20u);
  EXPECT_EQ(e.blocks, 0u);
}

TEST_F(AutoCli, VaryIsIgnoredByAuto) {
  Files(kOld, kNew);
  ASSERT_EQ(Delta({"old", "new", "p.pch", "AUTO", "DEEP"}).status, 0);
  const Bytes plain = Patch();
  remove((dir / "p.pch").c_str());
  ASSERT_EQ(Delta({"old", "new", "p.pch", "AUTO", "DEEP", "VARY", "5"}).status, 0);
  EXPECT_EQ(Patch(), plain);
}

TEST_F(AutoCli, TemporaryFileThatCannotBeCreated) {
  Files(kOld, kNew);
  const std::vector<std::string> env{"TMPDIR=" + (dir / "missing")};
  auto r = Delta({"old", "new", "p.pch", "AUTO"}, env);
  EXPECT_EQ(r.status, 15);
  EXPECT_NE(r.out.find("\nCannot open temporary file.\nFile p.pch deleted.\n"), std::string::npos) << r.out;
  EXPECT_FALSE(lumtest::FileExists(dir / "p.pch"));

  // An existing patch file is left byte for byte as it was.
  ASSERT_EQ(Delta({"old", "new", "p.pch"}).status, 0);
  const Bytes before = Patch();
  WriteFile(dir / "old2", kOld + "2");
  r = Delta({"old2", "new", "p.pch", "AUTO", "DEEP"}, env);
  EXPECT_EQ(r.status, 15);
  EXPECT_NE(r.out.find("\nCannot open temporary file.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("deleted"), std::string::npos);
  EXPECT_EQ(Patch(), before);
}

TEST_F(AutoCli, TemporaryFilesLeaveNothingBehind) {
  Files(kOld, kNew);
  ASSERT_EQ(mkdir((dir / "tmp").c_str(), 0700), 0);
  ASSERT_EQ(Delta({"old", "new", "p.pch", "AUTO", "DEEP"}, {"TMPDIR=" + (dir / "tmp")}).status, 0);
  EXPECT_EQ(rmdir((dir / "tmp").c_str()), 0) << "temporary files left behind";
}

TEST_F(AutoCli, LaterEntryCopiesLiteralDataOutOfThePatchFile) {
  // Entry 1 carries `payload` as literal data (the first old file lacks it);
  // entry 2's old file lacks it too, so its best source is the patch file.
  Bytes payload;
  std::mt19937 rng(5);
  for (int i = 0; i < 2000; i++) payload += char(rng());
  const Bytes v1 = "version one of the file, with a common tail " + Bytes(500, '=');
  const Bytes other = "another old version, unrelated " + Bytes(500, '#');
  const Bytes target = payload + v1;
  Files(v1, target);
  ASSERT_EQ(Delta({"old", "new", "p.pch", "MODE", "1"}).status, 0);
  WriteFile(dir / "other", other);
  auto r = Delta({"other", "new", "p.pch", "MODE", "1", "VERBOSE"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("       0 match:     2000 bytes from position "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" in p.pch\n"), std::string::npos) << r.out;
  const auto entries = Entries(Patch());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_LT(entries[1].patchsize, 1000u);  // the 2000 bytes of payload are not carried again
  ExpectApplies("old", target);
  ExpectApplies("other", target);
}

// AUTO keeps what the optimiser's rule picks from the MODE runs it stands for:
// the smallest entry, the earlier pass on a tie, and the first type-1 result
// that needed no data block at once.
TEST_F(AutoCli, AutoChoosesWhatTheModeRunsGive) {
  std::mt19937 rng(11);
  auto text = [&](size_t n) {
    const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "\x01\x02\x03", "zz"};
    Bytes s;
    while (s.size() < n) s += words[rng() % 6];
    return s.substr(0, n);
  };
  for (int c = 0; c < 12; c++) {
    Bytes old = text(200 + rng() % 3000);
    Bytes neu = old;
    for (int e = int(rng() % 6); e > 0; e--) {
      size_t at = rng() % (neu.size() + 1);
      if (rng() % 2) neu.insert(at, text(rng() % 80));
      else neu.erase(at, rng() % 60);
    }
    if (c % 4 == 3) neu = old.substr(old.size() / 2) + old.substr(0, old.size() / 2);  // copies only
    // A patch file with an entry already, so patch-file sources are in play.
    const Bytes base = text(500);
    Files(base, old + neu.substr(0, neu.size() / 3));
    ASSERT_EQ(Delta({"old", "new", "seed.pch"}).status, 0);
    const Bytes seedpatch = ReadFile(dir / "seed.pch");
    Files(old, neu);

    for (bool deep : {false, true}) {
      struct Pass {
        uint32_t type;
        int vary;
        EntryHeader entry;
        bool identical;
      };
      std::vector<Pass> passes;
      for (uint32_t t = 1; t <= 4; t++) {
        for (int v = deep ? -1 : 0; v <= (deep ? 1 : 0); v++) {
          WriteFile(dir / "p.pch", seedpatch);
          auto r = Delta({"old", "new", "p.pch", "MODE", std::to_string(t), "VARY", std::to_string(v)});
          ASSERT_EQ(r.status, 0) << r.out;
          const Bytes patch = Patch();
          const EntryHeader e = Entries(patch).back();
          passes.push_back({t, v, e, t == 1 && OnlyMatches(patch.substr(e.start + 24), e.blocks)});
        }
      }
      // The optimiser's rule over those results.
      // The flag is the last type-1 pass's; a kept result takes it along.
      const Pass* kept = nullptr;
      bool flag = false, keptflag = false;
      for (const Pass& p : passes) {
        if (p.type == 1) flag = p.identical;
        if (kept == nullptr || p.entry.patchsize < kept->entry.patchsize) {
          kept = &p;
          keptflag = flag;
        }
        if (keptflag) break;
      }
      WriteFile(dir / "p.pch", seedpatch);
      std::vector<std::string> args{"old", "new", "p.pch", "AUTO"};
      if (deep) args.push_back("DEEP");
      auto r = Delta(args);
      ASSERT_EQ(r.status, 0) << r.out;
      const EntryHeader got = Entries(Patch()).back();
      EXPECT_EQ(got.type, kept->type) << "case " << c << " deep " << deep;
      EXPECT_EQ(got.patchsize, kept->entry.patchsize) << "case " << c << " deep " << deep;
      EXPECT_EQ(got.blocks, kept->entry.blocks) << "case " << c << " deep " << deep;
      ExpectApplies("old", neu);
    }
  }
}

}  // namespace
