// Predicted references: where the copies take old positions (the longest
// copy, the first of equal ones, the nearest for positions none takes), the
// layout's bytes and their refusal when they lie, and the predicted bytes of
// references in a small image whose code and data moved apart.
#include "prediction.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "littleendian.h"

namespace {

using lum::exe::Copy;
using lum::exe::PositionMap;

TEST(PositionMap, TakesTheLongestCopyAndTheNearestForGaps) {
  // Old positions [0, 100) and [150, 200) are copied; [100, 150) is not.
  // [20, 40) is taken twice: by the long copy (shift +1000) and a short one
  // (shift +5000), which loses. [150, 200) by two copies of one length: the
  // first in step order (shift -150) wins.
  const std::vector<Copy> copies = {
      {20, 5020, 20},    // short, inside the long one
      {0, 1000, 100},    // long
      {150, 0, 50},      // first of two of equal length
      {150, 3000, 50},
  };
  PositionMap map;
  ASSERT_TRUE(map.Build(copies, 300));
  const struct {
    int64_t old, expected;
  } cases[] = {
      {0, 1000},   {25, 1025},  {99, 1099},  // the long copy
      {100, 1100}, {124, 1124},              // the gap's lower half: as position 99
      {125, 125 - 150},                      // the gap's upper half: as position 150
      {149, -1},   {150, 0},    {199, 49},
      {250, 100},  {10000, 9850},            // above every copy: as the last position taken
      {-5, 995},                             // below: as the first
  };
  for (const auto& c : cases) EXPECT_EQ(map.Map(c.old), c.expected) << "old position " << c.old;
}

TEST(PositionMap, GapsSplitEvenlyWithTheMiddleGoingDown) {
  // Taken: [0, 10) shift +100 and [13, 20) shift +200. Gap 10, 11, 12: 10 and
  // 11 are nearer (or as near) to 9, 12 to 13.
  PositionMap map;
  ASSERT_TRUE(map.Build({{0, 100, 10}, {13, 213, 7}}, 20));
  EXPECT_EQ(map.Map(10), 110);
  EXPECT_EQ(map.Map(11), 111);
  EXPECT_EQ(map.Map(12), 212);
  // Without copies every position stays where it is.
  PositionMap none;
  ASSERT_TRUE(none.Build({}, 20));
  EXPECT_EQ(none.Map(7), 7);
}

TEST(PositionMap, AgreesWithTheRuleOnManyCopies) {
  // Random copies over 40 KB (several buckets), checked against the rule
  // stated plainly.
  uint32_t seed = 12345;
  auto next = [&](uint32_t n) {
    seed = seed * 1103515245 + 12345;
    return (seed >> 8) % n;
  };
  const int64_t oldlength = 40000;
  std::vector<Copy> copies;
  for (int i = 0; i < 300; i++) {
    const int64_t start = next(uint32_t(oldlength - 10));
    copies.push_back(Copy{start, int64_t(next(100000)), 1 + int64_t(next(uint32_t(std::min<int64_t>(400, oldlength - start))))});
  }
  PositionMap map;
  ASSERT_TRUE(map.Build(copies, oldlength));
  auto best = [&](int64_t p) {
    int64_t k = -1;
    for (size_t i = 0; i < copies.size(); i++)
      if (p >= copies[i].oldstart && p < copies[i].oldstart + copies[i].length &&
          (k < 0 || copies[i].length > copies[size_t(k)].length))
        k = int64_t(i);
    return k;
  };
  for (int64_t p = 0; p < oldlength; p++) {
    int64_t k = best(p);
    for (int64_t d = 1; k < 0; d++) {
      if (p - d >= 0 && (k = best(p - d)) >= 0) break;
      if (p + d < oldlength) k = best(p + d);
    }
    const Copy& c = copies[size_t(k)];
    ASSERT_EQ(map.Map(p), p - c.oldstart + c.newstart) << "old position " << p;
  }
}

// An image of one load of the whole file at address 0x400000, with a .text
// section at 0x1000 that calls `callrel` and reads `riprel` ahead.
std::vector<unsigned char> Elf(int32_t callrel, int32_t riprel) {
  std::vector<unsigned char> b(0x2000, 0);
  memcpy(b.data(), "\x7f" "ELF\x02\x01\x01", 7);
  lum::exe::PutLe32(b.data() + 16, 3 | (62 << 16));  // shared object, x86-64
  lum::exe::PutLe32(b.data() + 20, 1);
  lum::exe::PutLe64(b.data() + 32, 64);      // program headers
  lum::exe::PutLe64(b.data() + 40, 0x1f00);  // section headers
  b[52] = 64, b[54] = 56, b[56] = 1, b[58] = 64, b[60] = 2;
  unsigned char* ph = b.data() + 64;
  lum::exe::PutLe32(ph, 1);  // PT_LOAD, readable and executable
  lum::exe::PutLe32(ph + 4, 5);
  lum::exe::PutLe64(ph + 16, 0x400000);
  lum::exe::PutLe64(ph + 32, b.size());
  lum::exe::PutLe64(ph + 40, b.size() + 0x1000);
  unsigned char* text = b.data() + 0x1f00 + 64;  // section 1, behind the null section
  lum::exe::PutLe32(text + 4, 1);                // PROGBITS
  lum::exe::PutLe64(text + 8, 6);                // allocated, executable
  lum::exe::PutLe64(text + 16, 0x401000);
  lum::exe::PutLe64(text + 24, 0x1000);
  lum::exe::PutLe64(text + 32, 0x10);
  // call rel32; lea rax, [rip + disp32]; nop padding.
  unsigned char* code = b.data() + 0x1000;
  code[0] = 0xe8;
  lum::exe::PutLe32(code + 1, uint32_t(callrel));
  code[5] = 0x48, code[6] = 0x8d, code[7] = 0x05;
  lum::exe::PutLe32(code + 8, uint32_t(riprel));
  memset(code + 12, 0x90, 4);
  return b;
}

TEST(Predictor, ReencodesBranchesAndOperandsForWhereTheirTargetsWent) {
  // Old: code at 0x1000 calls 0x1800 and reads 0x1c00. The new file inserts
  // 0x100 bytes at 0x1400: code stays, both targets move up by 0x100.
  const std::vector<unsigned char> old = Elf(0x1800 - 0x1005, 0x1c00 - 0x100c);
  lum::exe::References refs;
  ASSERT_TRUE(lum::exe::FindReferences(old.data(), int64_t(old.size()), 1, &refs));
  ASSERT_EQ(refs.sites.size(), 2u);
  EXPECT_EQ(refs.sites[0].kind, lum::exe::Kind::Branch);
  EXPECT_EQ(refs.sites[1].kind, lum::exe::Kind::RipOperand);
  const std::vector<Copy> copies = {{0, 0, 0x1400}, {0x1400, 0x1500, 0x2000 - 0x1400}};
  PositionMap map;
  ASSERT_TRUE(map.Build(copies, int64_t(old.size())));
  const lum::exe::Layout layout;  // the new image is laid out as the old one
  const lum::exe::Predictor predictor(old.data(), int64_t(old.size()), refs, map, layout);
  std::vector<unsigned char> out(0x20);
  predictor.Predict(copies[0], 0x1000, out.size(), out.data());
  EXPECT_EQ(int32_t(lum::exe::Le32(out.data() + 1)), 0x1900 - 0x1005);
  EXPECT_EQ(int32_t(lum::exe::Le32(out.data() + 8)), 0x1d00 - 0x100c);
  // A copy that takes only part of a field leaves it as it was.
  const Copy cut{0x1000, 0x1000, 3};
  predictor.Predict(cut, 0x1000, 3, out.data());
  EXPECT_EQ(memcmp(out.data(), old.data() + 0x1000, 3), 0);
}

TEST(Layout, RoundTripsAndRefusesBytesThatLie) {
  const std::vector<unsigned char> old = Elf(0, 0);
  lum::exe::References refs;
  ASSERT_TRUE(lum::exe::FindReferences(old.data(), int64_t(old.size()), 1, &refs));
  lum::exe::Layout layout;
  layout.images.resize(1);
  layout.images[0].described = true;
  layout.images[0].base = 0;
  layout.images[0].loads = {{0x401000, 0x3000, 0, 0x2100}, {0x900000, 0x10, 0x2100, 0x10}};
  std::vector<unsigned char> bytes;
  lum::exe::PutLayout(layout, refs, &bytes);
  lum::exe::Layout back;
  ASSERT_TRUE(lum::exe::GetLayout(bytes.data(), bytes.size(), refs, &back));
  ASSERT_EQ(back.images.size(), 1u);
  ASSERT_EQ(back.images[0].loads.size(), 2u);
  EXPECT_EQ(back.images[0].loads[1].vaddr, 0x900000u);
  EXPECT_EQ(back.images[0].loads[0].filesz, 0x2100u);
  // Cut short, one byte too many, more images than the old file has, a flag
  // that is neither 0 nor 1, a load count beyond the bytes.
  const std::vector<std::vector<unsigned char>> lies = {
      std::vector<unsigned char>(bytes.begin(), bytes.end() - 1),
      [&] { auto b = bytes; b.push_back(0); return b; }(),
      {2, 0, 0},
      {1, 2},
      {1, 1, 0, 0x7f},
  };
  for (const auto& lie : lies) EXPECT_FALSE(lum::exe::GetLayout(lie.data(), lie.size(), refs, &back));
  // No image described: the empty layout.
  const std::vector<unsigned char> none = {0};
  EXPECT_TRUE(lum::exe::GetLayout(none.data(), none.size(), refs, &back));
  EXPECT_TRUE(back.images.empty());
}

}  // namespace
