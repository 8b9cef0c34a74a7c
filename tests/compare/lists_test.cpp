// Position lists: keys, order, and every memory fallback with the notice the
// run prints for it and what the run then searches.
#include "lists.h"

#include <gtest/gtest.h>

#include <vector>

#include "preparesearch.h"
#include "run.h"
#include "seams.h"
#include "state_fixture.h"

namespace {

using lumdelta::ListHead;
using lumdelta::ListNode;
using lumdelta::ListsBuilt;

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

class Lists : public lumtest::CompareState {};

TEST_F(Lists, AbabPairKeysIncludeTheZeroBehindTheImage) {
  Load("ABAB", "");
  EXPECT_EQ(BuildLists().first, ListsBuilt::PairKeys);
  ASSERT_NE(lists.oldfile.pairheads, nullptr);
  const auto* pairs = lists.oldfile.pairheads;
  const auto* nodes = lists.oldfile.nodes;
  EXPECT_EQ(Positions(pairs[0x4142], nodes), (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(Positions(pairs[0x4241], nodes), (std::vector<int32_t>{1}));
  EXPECT_EQ(Positions(pairs[0x4200], nodes), (std::vector<int32_t>{3}));
  EXPECT_EQ(NodesListed(pairs, 65536, nodes), 4u);
  // The byte table stays allocated and empty beside the pair table.
  ASSERT_NE(lists.oldfile.byteheads, nullptr);
  EXPECT_EQ(NodesListed(lists.oldfile.byteheads, 256, nodes), 0u);
}

TEST_F(Lists, AbabByteListsWhenThePairHeadsAreShort) {
  Load("ABAB", "");
  lum::seams.alloccount = 0;
  lum::seams.failingallocations = 1u << 2;  // third allocation: the pair heads
  EXPECT_EQ(BuildLists().first, ListsBuilt::ByteKeys);
  EXPECT_EQ(lists.oldfile.pairheads, nullptr);
  const auto* bytes = lists.oldfile.byteheads;
  EXPECT_EQ(Positions(bytes[unsigned('A')], lists.oldfile.nodes), (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(Positions(bytes[unsigned('B')], lists.oldfile.nodes), (std::vector<int32_t>{1, 3}));
}

TEST_F(Lists, PatchFileListsStartBehindItsHeader) {
  Load("", "", std::string(12, 'H') + "ABA");
  EXPECT_EQ(BuildLists(), std::make_pair(ListsBuilt::PairKeys, ListsBuilt::PairKeys));
  const auto* pairs = lists.patchfile.pairheads;
  const auto* nodes = lists.patchfile.nodes;
  EXPECT_EQ(Positions(pairs[0x4142], nodes), (std::vector<int32_t>{12}));
  EXPECT_EQ(Positions(pairs[0x4241], nodes), (std::vector<int32_t>{13}));
  EXPECT_EQ(Positions(pairs[0x4100], nodes), (std::vector<int32_t>{14}));
  EXPECT_EQ(NodesListed(pairs, 65536, nodes), 3u);
  // An empty old file still gets its (empty) lists.
  ASSERT_NE(lists.oldfile.pairheads, nullptr);
  EXPECT_EQ(NodesListed(lists.oldfile.pairheads, 65536, lists.oldfile.nodes), 0u);
}

// The run's search when the index cannot be had (its first allocation
// fails; it makes two before it gives up, three when it would copy patch
// bytes behind the old file), with the lists' allocations numbered after
// those: 1 old byte heads, 2 old nodes, 3 old pair heads, 4 patch byte heads,
// 5 patch nodes, 6 patch pair heads.
TEST_F(Lists, EveryShortageHasItsNoticeAndFallback) {
  const std::string sortOld = "Sorting old...\n" + kErase;
  const std::string sortPatch = "Sorting p.pch...\n" + kErase;
  const std::string noLists = "Not enough memory for lists - using mode 3 and linear search.\n";
  const std::string noPatchLists = "Not enough memory for patchfile lists - searching only in oldfile.\n";
  const struct {
    const char* name;
    int failing;  // list allocation number, 0 for none
    std::string patch;
    std::string out;
    lumdelta::Coding coding;
    bool oldbytes, oldpairs, patchbytes, patchpairs;
  } cases[] = {
      {"old byte heads", 1, "", noLists, lumdelta::Coding::Type3, false, false, false, false},
      {"old nodes", 2, "", noLists, lumdelta::Coding::Type3, false, false, false, false},
      {"old pair heads", 3, "",
       sortOld + "Not enough memory for second level lists - using simple list search.\n", lumdelta::Coding::Auto,
       true, false, false, false},
      {"patch byte heads", 4, std::string(20, 'p'), sortOld + noPatchLists, lumdelta::Coding::Auto, true, true, false,
       false},
      {"patch nodes", 5, std::string(20, 'p'), sortOld + noPatchLists, lumdelta::Coding::Auto, true, true, false,
       false},
      {"patch pair heads", 6, std::string(20, 'p'),
       sortOld + sortPatch + "Not enough memory for patchfile second level lists - using\nsimple list search.\n",
       lumdelta::Coding::Auto, true, true, true, false},
      {"old byte heads, patch lists still built", 1, std::string(20, 'p'), noLists + sortPatch,
       lumdelta::Coding::Type3, false, false, true, true},
      {"patch file of 12 bytes", 0, std::string(12, 'p'), sortOld + sortPatch, lumdelta::Coding::Auto, true, true,
       true, true},
      {"patch file shorter than its header", 0, std::string(5, 'p'), sortOld + noPatchLists,
       lumdelta::Coding::Auto, true, true, false, false},
  };
  for (const auto& c : cases) {
    Load("some old data", "", c.patch);
    lumdelta::Run run;
    run.output = &standardoutput;
    run.oldfilename = "old";
    run.patchfilename = "p.pch";
    run.coding = lumdelta::Coding::Auto;
    run.sources.oldfile = sources.oldfile;
    run.sources.patchfile = sources.patchfile;
    lum::seams.alloccount = 0;
    const int indexallocations = c.patch.size() > 12 ? 3 : 2;
    lum::seams.failingallocations = 1 | (c.failing ? uint64_t(1) << (indexallocations + c.failing - 1) : 0);
    const std::string out = Printed([&] { lumdelta::PrepareSearch(run); });
    lum::seams.failingallocations = 0;
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(run.coding, c.coding) << c.name;
    EXPECT_EQ(run.sources.index, nullptr) << c.name;
    EXPECT_EQ(run.lists.oldfile.byteheads != nullptr, c.oldbytes) << c.name;
    EXPECT_EQ(run.lists.oldfile.pairheads != nullptr, c.oldpairs) << c.name;
    EXPECT_EQ(run.lists.patchfile.byteheads != nullptr, c.patchbytes) << c.name;
    EXPECT_EQ(run.lists.patchfile.pairheads != nullptr, c.patchpairs) << c.name;
    // Whatever was given up is released: only a node array with heads remains.
    EXPECT_EQ(run.lists.oldfile.nodes != nullptr, c.oldbytes) << c.name;
    EXPECT_EQ(run.lists.patchfile.nodes != nullptr, c.patchbytes) << c.name;
  }
}

}  // namespace
