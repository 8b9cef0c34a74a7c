/*
 * Checks the big-endian readers, writers and in-memory forms against bytes written out by hand.
 * The reading tests take their input from StreamOf, one with enough bytes and one with too few.
 * The writing test sends three values through a temporary file and decodes the same bytes in
 * memory, so that both forms are held to one layout.
 */
#include "bigendian.h"

#include <gtest/gtest.h>

#include <string>

#include "streams.h"

namespace {

using lumtest::StreamOf;

TEST(BigEndian, ReadersTakeMostSignificantByteFirst) {
  // Nine bytes for reads of 2, 3 and 4: a wrong width in one read would shift the values after it.
  FILE* f = StreamOf("\x12\x34\x56\x78\x9a\xbc\xde\xf0\x01");
  uint16_t a;
  uint32_t b, c;
  EXPECT_EQ(lum::read2S(&a, f), 1);
  EXPECT_EQ(lum::read3L(&b, f), 1);
  EXPECT_EQ(lum::read4L(&c, f), 1);
  EXPECT_EQ(a, 0x1234);
  EXPECT_EQ(b, 0x56789au);
  EXPECT_EQ(c, 0xbcdef001u);
  fclose(f);
}

TEST(BigEndian, MissingBytesCountAsZeroAndTheReadIsIncomplete) {
  struct Case {
    std::string bytes;
    int width;
    uint32_t value;
  };
  const Case cases[] = {
      {"", 2, 0},          {"\x12", 2, 0x1200},         {"", 3, 0}, {"\xab\xcd", 3, 0xabcd00},
      {"\x01", 4, 0x01000000}, {"\x01\x02\x03", 4, 0x01020300},
  };
  for (const Case& c : cases) {
    FILE* f = StreamOf(c.bytes);
    // No case expects this value, so a reader that leaves its target alone fails the comparison.
    uint32_t v = 0xdeadbeef;
    int items;
    if (c.width == 2) {
      uint16_t s;
      items = lum::read2S(&s, f);
      v = s;
    } else if (c.width == 3) {
      items = lum::read3L(&v, f);
    } else {
      items = lum::read4L(&v, f);
    }
    EXPECT_EQ(items, 0) << c.width << " bytes from " << c.bytes.size();
    EXPECT_EQ(v, c.value) << c.width << " bytes from " << c.bytes.size();
    fclose(f);
  }
}

TEST(BigEndian, WritersAndMemoryFormsAgree) {
  FILE* f = tmpfile();
  EXPECT_TRUE(lum::write2(f, 0xabcd));
  EXPECT_TRUE(lum::write3(f, 0x12345678));  // low three bytes
  EXPECT_TRUE(lum::write4(f, 0xfedcba98));
  rewind(f);
  unsigned char b[9];
  ASSERT_EQ(fread(b, 1, 9, f), 9u);
  const unsigned char expected[9] = {0xab, 0xcd, 0x34, 0x56, 0x78, 0xfe, 0xdc, 0xba, 0x98};
  EXPECT_EQ(0, memcmp(b, expected, 9));
  EXPECT_EQ(lum::get16(b), 0xabcdu);
  // The offsets follow the widths written: 2 bytes at 0, 3 at 2, 4 at 5.
  EXPECT_EQ(lum::get24(b + 2), 0x345678u);
  EXPECT_EQ(lum::get32(b + 5), 0xfedcba98u);
  unsigned char p[4];
  lum::put32(p, 0x01020304);
  EXPECT_EQ(lum::get32(p), 0x01020304u);
  fclose(f);
}

}  // namespace
