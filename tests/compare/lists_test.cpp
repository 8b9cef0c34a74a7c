// Position lists: keys, order, and every memory fallback with its notice.
#include "seams.h"
#include "lists.h"

#include <gtest/gtest.h>

#include <vector>

#include "state_fixture.h"

namespace {

using lumdelta::ListHead;
using lumdelta::ListNode;

std::vector<int32_t> Positions(const ListHead& head, const ListNode* nodes) {
  std::vector<int32_t> out;
  for (uint32_t ref = head.first; ref != 0; ref = nodes[ref - 1].next) out.push_back(nodes[ref - 1].position);
  return out;
}

size_t NodesListed(const ListHead* heads, size_t count, const ListNode* nodes) {
  size_t total = 0;
  for (size_t k = 0; k < count; k++) total += Positions(heads[k], nodes).size();
  return total;
}

const std::string kErase = "\x1b[1A\x1b[K\x1b[1A\n";

class Lists : public lumtest::CompareState {
 protected:
  std::pair<long, std::string> Build(long mode = 1) {
    state.modenumber = mode;
    auto result = Run([&] { lumdelta::BuildLists(state); });
    EXPECT_EQ(result.first, -1);
    return {state.modenumber, result.second};
  }
};

TEST_F(Lists, AbabSecondLevelKeysIncludeTheZeroBehindTheImage) {
  Load("ABAB", "");
  auto [mode, out] = Build();
  EXPECT_EQ(out, "Sorting old...\n" + kErase);
  EXPECT_EQ(mode, 1);
  ASSERT_NE(state.oldfileix2mem, nullptr);
  const auto* ix2 = state.oldfileix2mem;
  const auto* nodes = state.oldfilenodemem;
  EXPECT_EQ(Positions(ix2[0x4142], nodes), (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(Positions(ix2[0x4241], nodes), (std::vector<int32_t>{1}));
  EXPECT_EQ(Positions(ix2[0x4200], nodes), (std::vector<int32_t>{3}));
  EXPECT_EQ(NodesListed(ix2, 65536, nodes), 4u);
  // The first-byte table stays allocated and empty beside the second level.
  ASSERT_NE(state.oldfileixmem, nullptr);
  EXPECT_EQ(NodesListed(state.oldfileixmem, 256, nodes), 0u);
}

TEST_F(Lists, AbabFirstByteListsWhenTheSecondLevelIsShort) {
  Load("ABAB", "");
  lum::seams.alloccount = 0;
  lum::seams.failingallocations = 1u << 2;  // third allocation: the second-level heads
  auto [mode, out] = Build();
  EXPECT_EQ(out, "Sorting old...\n" + kErase +
                     "Not enough memory for second level lists - using simple list search.\n");
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(state.oldfileix2mem, nullptr);
  const auto* ix = state.oldfileixmem;
  EXPECT_EQ(Positions(ix['A'], state.oldfilenodemem), (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(Positions(ix['B'], state.oldfilenodemem), (std::vector<int32_t>{1, 3}));
}

TEST_F(Lists, PatchFileListsStartBehindItsHeader) {
  Load("", "", std::string(12, 'H') + "ABA");
  auto [mode, out] = Build();
  EXPECT_EQ(out, "Sorting old...\n" + kErase + "Sorting p.pch...\n" + kErase);
  const auto* ix2 = state.patchfileix2mem;
  const auto* nodes = state.patchfilenodemem;
  EXPECT_EQ(Positions(ix2[0x4142], nodes), (std::vector<int32_t>{12}));
  EXPECT_EQ(Positions(ix2[0x4241], nodes), (std::vector<int32_t>{13}));
  EXPECT_EQ(Positions(ix2[0x4100], nodes), (std::vector<int32_t>{14}));
  EXPECT_EQ(NodesListed(ix2, 65536, nodes), 3u);
  // An empty old file still gets its (empty) lists and its "Sorting" line.
  ASSERT_NE(state.oldfileix2mem, nullptr);
  EXPECT_EQ(NodesListed(state.oldfileix2mem, 65536, state.oldfilenodemem), 0u);
}

// Allocation order in BuildLists: 1 old heads, 2 old nodes, 3 old second
// level, 4 patch heads, 5 patch nodes, 6 patch second level.
TEST_F(Lists, EveryShortageHasItsNoticeAndFallback) {
  const std::string sortOld = "Sorting old...\n" + kErase;
  const std::string sortPatch = "Sorting p.pch...\n" + kErase;
  const std::string noLists = "Not enough memory for lists - using mode 3 and linear search.\n";
  const std::string noPatchLists = "Not enough memory for patchfile lists - searching only in oldfile.\n";
  const struct {
    const char* name;
    int failing;  // allocation number, 0 for none
    std::string patch;
    std::string out;
    long mode;
    bool oldix, oldix2, patchix, patchix2;
  } cases[] = {
      {"old heads", 1, "", noLists, 3, false, false, false, false},
      {"old nodes", 2, "", noLists, 3, false, false, false, false},
      {"old second level", 3, "",
       sortOld + "Not enough memory for second level lists - using simple list search.\n", 0, true, false, false,
       false},
      {"patch heads", 4, std::string(20, 'p'), sortOld + noPatchLists, 0, true, true, false, false},
      {"patch nodes", 5, std::string(20, 'p'), sortOld + noPatchLists, 0, true, true, false, false},
      {"patch second level", 6, std::string(20, 'p'),
       sortOld + sortPatch + "Not enough memory for patchfile second level lists - using\nsimple list search.\n", 0,
       true, true, true, false},
      {"old heads, patch lists still built", 1, std::string(20, 'p'), noLists + sortPatch, 3, false, false, true,
       true},
      {"patch file of 12 bytes", 0, std::string(12, 'p'), sortOld + sortPatch, 0, true, true, true, true},
      {"patch file shorter than its header", 0, std::string(5, 'p'), sortOld + noPatchLists, 0, true, true, false,
       false},
  };
  for (const auto& c : cases) {
    Load("some old data", "", c.patch);
    lum::seams.alloccount = 0;
    lum::seams.failingallocations = c.failing ? uint64_t(1) << (c.failing - 1) : 0;
    auto [mode, out] = Build(0);
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(mode, c.mode) << c.name;
    EXPECT_EQ(state.oldfileixmem != nullptr, c.oldix) << c.name;
    EXPECT_EQ(state.oldfileix2mem != nullptr, c.oldix2) << c.name;
    EXPECT_EQ(state.patchfileixmem != nullptr, c.patchix) << c.name;
    EXPECT_EQ(state.patchfileix2mem != nullptr, c.patchix2) << c.name;
    // Whatever was given up is released: only a node array with heads remains.
    EXPECT_EQ(state.oldfilenodemem != nullptr, c.oldix) << c.name;
    EXPECT_EQ(state.patchfilenodemem != nullptr, c.patchix) << c.name;
    lum::seams.failingallocations = 0;
  }
}

}  // namespace
