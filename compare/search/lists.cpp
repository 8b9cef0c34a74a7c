/*
 * Fills a file's position lists in one ascending pass and finds where a list first reaches a given
 * position. The allocation step decides which head table exists, and the fill then picks its key
 * by testing that table. Lookups read the finished old-file lists and write only to the caller's
 * resume points.
 */
#include "lists.h"

#include <cstdlib>

#include "frame.h"

namespace lumdelta {

namespace {

constexpr size_t ByteHeads = 256;
constexpr size_t PairHeads = 65536;

ListHead* AllocateHeads(size_t count) { return static_cast<ListHead*>(lum::lumcalloc(count * sizeof(ListHead))); }

template <typename T>
void Release(T*& p) {
  // free accepts null, so this also serves lists that were only partly allocated or already
  // released.
  free(p);
  p = nullptr;
}

}  // namespace

FileLists::~FileLists() { ReleaseFileLists(*this); }

void ReleaseFileLists(FileLists& lists) {
  Release(lists.nodes);
  Release(lists.byteheads);
  Release(lists.pairheads);
}

// On an empty list, appending node 0 and then node 5 sets first to 1, then nodes[0].next and last
// to 6.
void Append(ListHead& head, ListNode* nodes, uint32_t index) {
  const uint32_t ref = index + 1;
  if (head.first == 0)
    head.first = ref;
  else
    nodes[head.last - 1].next = ref;
  head.last = ref;
}

namespace {

// The lists' allocations, in their order: byte heads, nodes, pair heads;
// what was given up is released. What the lists will be.
ListsBuilt AllocateFileLists(FileLists& lists, int32_t count) {
  lists.byteheads = AllocateHeads(ByteHeads);
  if (lists.byteheads == nullptr) return ListsBuilt::None;
  lists.nodes = count >= 0 ? static_cast<ListNode*>(lum::lumcalloc(size_t(count), sizeof(ListNode))) : nullptr;
  // A negative count ends here too, with the byte heads given back.
  if (lists.nodes == nullptr) {
    Release(lists.byteheads);
    return ListsBuilt::None;
  }
  lists.pairheads = AllocateHeads(PairHeads);
  return lists.pairheads != nullptr ? ListsBuilt::PairKeys : ListsBuilt::ByteKeys;
}

}  // namespace

ListsBuilt BuildFileLists(FileLists& lists, const unsigned char* image, int32_t first, int32_t count) {
  const ListsBuilt built = AllocateFileLists(lists, count);
  if (built == ListsBuilt::None) return built;
  // Positions are appended in ascending order, so every list stays sorted.
  for (int32_t k = 0; k < count; k++) {
    const int32_t p = first + k;
    lists.nodes[k].position = p;
    if (lists.pairheads != nullptr)
      Append(lists.pairheads[(unsigned(image[p]) << 8) | image[p + 1]], lists.nodes, uint32_t(k));
    else
      Append(lists.byteheads[image[p]], lists.nodes, uint32_t(k));
  }
  return built;
}

ListsBuilt ListsThatFit(int32_t count) {
  FileLists lists;  // released by its destructor, untouched
  return AllocateFileLists(lists, count);
}

uint32_t FirstAtOrAfter(const Sources& sources, const ListHead* heads, unsigned key, int64_t start,
                        ListResume& resume) {
  const FileLists& old = sources.lists->oldfile;
  const bool resuming = sources.tuning.listresume;
  // Points belong to one head table: pair keys run to 65535, far beyond a table of 256 points, so
  // another table discards them all.
  if (resuming && resume.heads != heads) {
    free(resume.points);
    const size_t count = heads == old.pairheads ? PairHeads : ByteHeads;
    resume.points = static_cast<ListResume::Point*>(lum::lumcalloc(count * sizeof(ListResume::Point)));
    // After a failed allocation this stays null, so the next call tries again.
    resume.heads = resume.points != nullptr ? heads : nullptr;
  }
  ListResume::Point* point = resuming && resume.points != nullptr ? &resume.points[key] : nullptr;

  // A point with ref 0 but a nonzero from records an exhausted list; both zero means never
  // visited, and the walk begins at the head.
  uint32_t ref = heads[key].first;
  // Every node before the resume point lies before its `from`, so before start.
  if (point != nullptr && (point->ref != 0 || point->from != 0) && point->from <= start) ref = point->ref;
  while (ref != 0 && old.nodes[ref - 1].position < start) ref = old.nodes[ref - 1].next;
  // Stored after a backward start too, which moves the point back.
  if (point != nullptr) *point = ListResume::Point{ref, int32_t(start)};
  return ref;
}

}  // namespace lumdelta
