#include "crc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <random>
#include <string>

#include "frame.h"
#include "streams.h"

namespace {

// The checksum exactly as the format defines it: bit by bit, message bits
// shifted in, 33 zero steps at the end.
uint32_t BitSerialCrc(const std::string& data) {
  uint32_t r = 0;
  auto step = [&r](uint32_t bit) {
    // The top bit is saved first because the shift drops it.
    uint32_t top = r >> 31;
    r = (r << 1) | bit;
    if (top) r ^= 0x04C11DB7;
  };
  for (unsigned char c : data)
    for (int b = 7; b >= 0; b--) step((c >> b) & 1);
  // The byte 0x01 leaves r at 1. After 31 zero steps that bit is at the top, the 32nd turns r into
  // 0x04C11DB7 and the 33rd into 0x09823B6E. An empty message stays 0.
  for (int i = 0; i < 33; i++) step(0);
  return r;
}

// `n` pseudo-random bytes, the same for the same seed.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string data(n, '\0');
  for (char& c : data) c = char(rng());
  return data;
}

class WorkingBuffer : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves the test early, so the global buffer does not reach the next
  // test.
  void TearDown() override { lum::ReleaseFrame(); }
};

using lumtest::StreamOf;

TEST(Crc, CheckValues) {
  EXPECT_EQ(lum::CrcOfMemory(nullptr, 0), 0u);
  EXPECT_EQ(lum::CrcOfMemory(reinterpret_cast<const unsigned char*>("abc"), 3), 0x582E7318u);
  EXPECT_EQ(BitSerialCrc("abc"), 0x582E7318u);
}

// Every length up to 300 and from 1000 to 1300: the table form, and the
// folding forms (from 256 and from 1024 bytes on, where the processor has
// them) with their tails of every length.
TEST(Crc, TableFormEqualsBitSerialFormAtEveryLength) {
  std::mt19937 rng(7);
  std::string data;
  for (int n = 0; n < 1300; n++) {
    if (n < 300 || n >= 1000) {
      EXPECT_EQ(lum::CrcOfMemory(reinterpret_cast<const unsigned char*>(data.data()), data.size()),
                BitSerialCrc(data))
          << "length " << n;
    }
    data += char(rng());
  }
}

TEST(Crc, PiecesInAnyCutEqualTheWhole) {
  std::mt19937 rng(3);
  const std::string data = RandomBytes(70000, 3);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const uint32_t whole = BitSerialCrc(data);
  EXPECT_EQ(lum::CrcOfMemory(p, data.size()), whole);
  for (int round = 0; round < 50; round++) {
    uint32_t reg = 0;
    size_t at = 0;
    while (at < data.size()) {
      // A piece may be empty, which must leave the register as it was; the minimum keeps the last
      // piece inside the data.
      size_t n = std::min(data.size() - at, size_t(rng() % (round < 25 ? 300 : 9000)));
      reg = lum::CrcUpdate(reg, p + at, n);
      at += n;
    }
    ASSERT_EQ(lum::CrcFinish(reg), whole) << "round " << round;
  }
}

TEST(Crc, JoinedRegistersEqualTheWhole) {
  const std::string data = RandomBytes(5000, 5);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const uint32_t whole = BitSerialCrc(data);
  for (size_t cut : {size_t(0), size_t(1), size_t(255), size_t(256), size_t(4096), size_t(4999), size_t(5000)}) {
    // The second register starts at 0, not at the first one, so the join needs the number of bytes
    // behind the cut. Cuts at 0 and 5000 leave one side empty.
    const uint32_t first = lum::CrcUpdate(0, p, cut), second = lum::CrcUpdate(0, p + cut, data.size() - cut);
    EXPECT_EQ(lum::CrcFinish(lum::CrcJoin(first, second, data.size() - cut)), whole) << "cut at " << cut;
  }
}

TEST_F(WorkingBuffer, StreamChecksumRestoresPositionAndIgnoresBufferSize) {
  const std::string data = RandomBytes(5000, 11);
  const uint32_t expected = BitSerialCrc(data.substr(100));
  // From offset 100 there are 4900 bytes: less than one buffer of 409600, exactly 49 of 100, and
  // 376 of 13 with 12 bytes over.
  for (uint32_t size : {409600u, 4096u, 100u, 13u, 12u}) {
    lum::buffer = static_cast<unsigned char*>(malloc(size));
    lum::bufsize = size;
    FILE* f = StreamOf(data);
    fseek(f, 100, SEEK_SET);
    uint32_t crc = 0;
    ASSERT_TRUE(lum::CRC(f, &crc));
    EXPECT_EQ(crc, expected) << "buffer " << size;
    EXPECT_EQ(ftell(f), 100) << "buffer " << size;
    fclose(f);
    lum::ReleaseFrame();
  }
}

// A large file is read in two halves side by side, by position (here from
// 1 MB on): the value and the stream's position are those of reading it in
// order, and a stream that cannot be read still fails.
TEST_F(WorkingBuffer, LargeFileChecksumInHalvesEqualsTheWhole) {
  ASSERT_TRUE(lum::AllocateBuffer());
  const std::string data = RandomBytes((3 << 20) + 5, 13);
  const std::string path = testing::TempDir() + "/crc_large";
  FILE* w = fopen(path.c_str(), "wb");
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(fwrite(data.data(), 1, data.size(), w), data.size());
  fflush(w);
  fseek(w, 0, SEEK_SET);
  uint32_t crc = 0;
  EXPECT_FALSE(lum::CRC(w, &crc, 1 << 20)) << "reading a write-only stream must fail";
  fclose(w);
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // Both starts leave more than the 1 << 20 passed as the limit: 3145733 bytes, an odd count, and
  // 3133388.
  for (long from : {0L, 12345L}) {
    fseek(f, from, SEEK_SET);
    ASSERT_TRUE(lum::CRC(f, &crc, 1 << 20));
    const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + from;
    EXPECT_EQ(crc, lum::CrcOfMemory(p, data.size() - size_t(from))) << "from " << from;
    EXPECT_EQ(ftell(f), from);
  }
  fclose(f);
  remove(path.c_str());
}

TEST_F(WorkingBuffer, StreamChecksumOfEmptyRangeIsZero) {
  ASSERT_TRUE(lum::AllocateBuffer());
  FILE* f = StreamOf("abc");
  fseek(f, 3, SEEK_SET);
  // Starts at 1 so that the 0 must have been stored by the call.
  uint32_t crc = 1;
  ASSERT_TRUE(lum::CRC(f, &crc));
  EXPECT_EQ(crc, 0u);
  fclose(f);
}

TEST_F(WorkingBuffer, StreamChecksumReportsAShortRead) {
  ASSERT_TRUE(lum::AllocateBuffer());
  // A stream open for writing only cannot be read.
  FILE* f = fopen("/dev/null", "wb");
  ASSERT_NE(f, nullptr);
  uint32_t crc;
  // /dev/null measures 0 bytes, so nothing is read: the empty checksum.
  EXPECT_TRUE(lum::CRC(f, &crc));
  fclose(f);
  std::string path = testing::TempDir() + "/crc_short";
  FILE* w = fopen(path.c_str(), "wb");
  fwrite("abcdef", 1, 6, w);
  fflush(w);
  // Back to the start, since at the end of the file the range would be empty and the call would
  // succeed.
  fseek(w, 0, SEEK_SET);
  EXPECT_FALSE(lum::CRC(w, &crc)) << "reading a write-only stream must fail";
  fclose(w);
  remove(path.c_str());
}

}  // namespace
