// The reader of the patch file header and entry chain: headers cut short, a
// table of malformed chains read from memory and from a file (through a large
// and through the smallest working buffer, whose window then moves at every
// entry), and read failures.
#include "entrychain.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "bigendian.h"
#include "frame.h"
#include "patchwriter.h"
#include "streams.h"

namespace {

using lumtest::Bytes;

Bytes U32(uint32_t v) { return Bytes{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

const unsigned char* Image(const Bytes& b) { return reinterpret_cast<const unsigned char*>(b.data()); }

void SetU32(Bytes& b, size_t at, uint32_t v) { lum::put32(reinterpret_cast<unsigned char*>(&b[at]), v); }

// The total checksum of offsets 8 .. end, as an interrupted append leaves it.
void ChecksumUpTo(Bytes& b, size_t end) { SetU32(b, 4, lumtest::Crc(b.substr(8, end - 8))); }

using lumtest::StreamOf;

// What each kind of reader makes of a patch file: lumfix's walk, which goes on
// while it can read the entry it looks at; lumdelta's check, which wants whole
// entries that end exactly at the end of the file; and the shape an
// interrupted append leaves.
struct Reading {
  uint32_t readable;  // entries whose first three fields could be read
  bool exact;         // every entry whole, and the chain ends at the end
  int64_t tailend;    // InterruptedAppendEnd
  bool failed;
  bool operator==(const Reading& o) const {
    return readable == o.readable && exact == o.exact && tailend == o.tailend && failed == o.failed;
  }
};

std::ostream& operator<<(std::ostream& os, const Reading& r) {
  return os << "{readable " << r.readable << ", exact " << r.exact << ", tail end " << r.tailend << ", failed "
            << r.failed << "}";
}

Reading Read(lum::PatchBytes bytes, uint32_t count) {
  Reading r{0, true, -1, false};
  lum::PatchBytes walk = bytes;
  for (lum::EntryChain chain = lum::FirstEntry(count); chain.number != 0; r.readable++) {
    lum::EntryHeader e;
    if (!lum::ReadEntryHeader(walk, chain.entry, false, &e)) {
      r.exact = false;
      break;
    }
    if (!lum::IsWholeEntry(chain.entry, e.patchsize, walk.length)) r.exact = false;
    lum::NextEntry(chain, e.patchsize);
    if (chain.number == 0 && chain.entry != walk.length) r.exact = false;
  }
  if (count == 0 && walk.length != 12) r.exact = false;
  lum::PatchBytes tail = bytes;
  r.tailend = lum::InterruptedAppendEnd(tail, lum::TotalChecksum::Unchecked);
  r.failed = walk.failed || tail.failed;
  return r;
}

class EntryChainTest : public ::testing::Test {
 protected:
  void TearDown() override { lum::ReleaseFrame(); }

  // The working buffer at its largest, or at the 12 bytes of the last halving.
  void UseBuffer(bool smallest) {
    lum::ReleaseFrame();
    if (!smallest) {
      ASSERT_TRUE(lum::AllocateBuffer());
      return;
    }
    lum::bufsize = 12;
    lum::buffer = static_cast<unsigned char*>(malloc(12));
  }
};

TEST_F(EntryChainTest, HeaderCutShortReadsMissingBytesAsZero) {
  const Bytes full = "LDX2" + U32(0x11223344) + U32(0x55667788) + "entries";
  for (size_t size = 0; size <= full.size(); size++) {
    const Bytes file = full.substr(0, size);
    lum::PatchHeader fromimage, fromstream;
    const size_t got = lum::GetPatchHeader(Image(file), int64_t(size), &fromimage);
    FILE* f = StreamOf(file);
    EXPECT_EQ(lum::ReadPatchHeader(f, &fromstream), got) << size;
    EXPECT_EQ(ftello(f), off_t(std::min<size_t>(size, 8))) << size;  // where the total checksum begins
    fclose(f);

    EXPECT_EQ(got, std::min<size_t>(size, 12)) << size;
    Bytes padded = file.substr(0, 12);
    padded.resize(12, '\0');
    for (const lum::PatchHeader& h : {fromimage, fromstream}) {
      EXPECT_EQ(Bytes(reinterpret_cast<const char*>(h.magic), 4), padded.substr(0, 4)) << size;
      EXPECT_EQ(h.checksum, lum::get32(Image(padded) + 4)) << size;
      EXPECT_EQ(h.entrycount, lum::get32(Image(padded) + 8)) << size;
    }
  }
}

TEST_F(EntryChainTest, MalformedChains) {
  // An entry of 26 bytes (patchsize 22) and one of 30 (patchsize 26).
  const lumtest::Entry e1 = lumtest::MakeEntry("x", "y", 3, {lumtest::Data("y")});
  const lumtest::Entry e2 = lumtest::MakeEntry("old", "a new file", 1, {lumtest::Data("a new file")});
  const Bytes one = lumtest::BuildPatchFile({e1});
  const Bytes two = lumtest::BuildPatchFile({e1, e2});

  Bytes remains = one + "remains of";  // the header still describes `one`
  Bytes remainsonly = lumtest::BuildPatchFile({}) + "remains";
  Bytes rechecked = remains;
  lumtest::FixTotalChecksum(rechecked);
  // The checksum holds both up to the chain's end and over the whole file.
  Bytes forged = remains + lumtest::CrcForcingBytes(remains.substr(8), lumtest::Crc(one.substr(8)));
  Bytes uncounted = lumtest::BuildPatchFile({e1, e2}, 1);  // appended whole, header not yet rewritten
  ChecksumUpTo(uncounted, one.size());
  Bytes older = "LDX1" + remains.substr(4);
  Bytes later = "LDX3" + remains.substr(4);  // a file that may hold compact entries
  Bytes overlapping = two;  // entry 1 claims 16 bytes: entry 2 starts inside it
  SetU32(overlapping, 12, 16);
  ChecksumUpTo(overlapping, 32);
  Bytes pastend = one;
  SetU32(pastend, 12, 100);
  Bytes headercut = "LDX2" + U32(0) + U32(1) + Bytes(12, '\x01');  // 12 of the 24 bytes of an entry header
  // 2^32 - 1 entries of patchsize 0 in 40 bytes: the walk ends at the end of
  // the file, not at the count.
  Bytes endless = "LDX2" + U32(0) + U32(0xffffffff) + Bytes(40, '\0');
  ChecksumUpTo(endless, endless.size());

  const struct {
    const char* name;
    Bytes file;
    Reading expected;
  } cases[] = {
      {"one whole entry", one, {1, true, -1, false}},
      {"two whole entries", two, {2, true, -1, false}},
      {"no entries", lumtest::BuildPatchFile({}), {0, true, -1, false}},
      {"remains behind the chain", remains, {1, false, int64_t(one.size()), false}},
      {"remains behind an empty chain", remainsonly, {0, false, 12, false}},
      {"a whole entry not yet counted", uncounted, {1, false, int64_t(one.size()), false}},
      {"remains, checksum over all of them", rechecked, {1, false, -1, false}},
      {"remains, checksum over all of them and up to the chain's end", forged, {1, false, -1, false}},
      {"remains behind an older format", older, {1, false, -1, false}},
      {"remains behind an LDX3 chain", later, {1, false, int64_t(one.size()), false}},
      {"count larger than the entries", lumtest::BuildPatchFile({e1}, 2), {1, false, -1, false}},
      {"entry shorter than its header", overlapping, {2, false, -1, false}},
      {"entry running past the end", pastend, {1, false, -1, false}},
      {"entry header cut after three fields", headercut, {1, false, -1, false}},
      {"endless count of empty entries", endless, {8, false, -1, false}},
      {"header only, cut short", one.substr(0, 11), {0, false, -1, false}},
  };
  for (bool smallest : {false, true}) {
    UseBuffer(smallest);
    for (const auto& c : cases) {
      lum::PatchHeader header;
      lum::GetPatchHeader(Image(c.file), int64_t(c.file.size()), &header);
      EXPECT_EQ(Read(lum::ImageBytes(Image(c.file), int64_t(c.file.size())), header.entrycount), c.expected)
          << c.name << ", from memory";
      FILE* f = StreamOf(c.file);
      EXPECT_EQ(Read(lum::FileBytes(fileno(f), int64_t(c.file.size())), header.entrycount), c.expected)
          << c.name << ", from a file, working buffer of " << lum::bufsize;
      fclose(f);
    }
  }
}

// Fields come out in their places, through a window that moves at every entry
// when the working buffer is smallest; a whole header needs all 24 bytes.
TEST_F(EntryChainTest, EntryHeadersThroughTheWindow) {
  std::vector<lumtest::Entry> entries;
  for (uint32_t k = 0; k < 40; k++) {
    entries.push_back(lumtest::MakeEntry(Bytes(k, 'o'), Bytes(k + 1, 'n'), int(k % 4) + 1,
                                         {lumtest::Data(Bytes(k + 1, 'n'))}));
  }
  const Bytes patch = lumtest::BuildPatchFile(entries);
  for (bool smallest : {false, true}) {
    UseBuffer(smallest);
    FILE* f = StreamOf(patch);
    lum::PatchBytes bytes = lum::FileBytes(fileno(f), int64_t(patch.size()));
    uint32_t k = 0;
    for (lum::EntryChain chain = lum::FirstEntry(40); chain.number != 0; k++) {
      lum::EntryHeader e;
      ASSERT_TRUE(lum::ReadEntryHeader(bytes, chain.entry, true, &e)) << k;
      EXPECT_EQ(chain.number, k + 1);
      EXPECT_EQ(e.patchsize, 20 + entries[k].stream.size());
      EXPECT_EQ(e.filesize, entries[k].filesize);
      EXPECT_EQ(e.CRCold, entries[k].crcold);
      EXPECT_EQ(e.CRCnew, entries[k].crcnew);
      EXPECT_EQ(e.type, entries[k].type);
      EXPECT_EQ(e.blocks, entries[k].blocks);
      EXPECT_TRUE(lum::IsEntryFor(e, k, lumtest::Crc(Bytes(k, 'o'))));
      EXPECT_FALSE(lum::IsEntryFor(e, k + 1, lumtest::Crc(Bytes(k, 'o'))));
      lum::NextEntry(chain, e.patchsize);
    }
    EXPECT_EQ(k, 40u);
    fclose(f);
  }

  const Bytes cut = patch.substr(0, 12 + 20);  // entry 1 up to 4 bytes short of its header
  lum::PatchBytes bytes = lum::ImageBytes(Image(cut), int64_t(cut.size()));
  lum::EntryHeader e;
  EXPECT_TRUE(lum::ReadEntryHeader(bytes, 12, false, &e));
  EXPECT_FALSE(lum::ReadEntryHeader(bytes, 12, true, &e));
  EXPECT_FALSE(bytes.failed);
}

// A file shorter than the length it is read with: the read fails, and the
// failure is told apart from bytes that lie beyond the length.
TEST_F(EntryChainTest, ReadFailuresAreReported) {
  UseBuffer(false);
  const Bytes patch = lumtest::BuildPatchFile({lumtest::MakeEntry("x", "y", 3, {lumtest::Data("y")})}) + "remains";
  FILE* f = StreamOf(patch.substr(0, 30));
  lum::PatchBytes bytes = lum::FileBytes(fileno(f), int64_t(patch.size()));
  EXPECT_EQ(lum::InterruptedAppendEnd(bytes, lum::TotalChecksum::Unchecked), -1);
  EXPECT_TRUE(bytes.failed);
  lum::EntryHeader e;
  EXPECT_FALSE(lum::ReadEntryHeader(bytes, 12, false, &e));
  fclose(f);

  lum::PatchBytes closed = lum::FileBytes(-1, int64_t(patch.size()));
  EXPECT_EQ(lum::PatchBytesAt(closed, 0, 4), nullptr);
  EXPECT_TRUE(closed.failed);
}

}  // namespace
