#include "lists.h"

#include <cstdio>
#include <cstdlib>

#include "format.h"
#include "frame.h"
#include "state.h"

namespace lumdelta {

bool listresume = true;

namespace {

constexpr size_t FirstByteHeads = 256;
constexpr size_t SecondLevelHeads = 65536;

ListHead* AllocateHeads(size_t count) {
  return static_cast<ListHead*>(lum::lumcalloc(count * sizeof(ListHead)));
}

void Release(ListHead*& heads) {
  free(heads);
  heads = nullptr;
}

// Files positions first..first+count-1 of `image` under their keys, node k
// holding position first + k. Positions are appended in ascending order, so
// every list stays sorted. The key of the last position reads the zero byte
// behind the image.
void FileEvery(const unsigned char* image, int32_t first, int32_t count, ListNode* nodes, ListHead* ix,
               ListHead* ix2) {
  for (int32_t k = 0; k < count; k++) {
    const int32_t p = first + k;
    nodes[k].position = p;
    if (ix2 != nullptr)
      Append(ix2[(unsigned(image[p]) << 8) | image[p + 1]], nodes, uint32_t(k));
    else
      Append(ix[image[p]], nodes, uint32_t(k));
  }
}

// Steps shared by both files: heads, node array, "Sorting", second-level heads,
// filing. Leaves ix null when the file gets no lists.
void BuildFileLists(Run& run, const unsigned char* image, int32_t first, int32_t count, const char* name,
                    ListNode*& nodes, ListHead*& ix, ListHead*& ix2) {
  ix = AllocateHeads(FirstByteHeads);
  if (ix == nullptr) return;
  nodes = count >= 0 ? static_cast<ListNode*>(lum::lumcalloc(size_t(count), sizeof(ListNode))) : nullptr;
  if (nodes == nullptr) {
    Release(ix);
    return;
  }
  lum::Print(*run.output, "Sorting %s...\n", name);
  ix2 = AllocateHeads(SecondLevelHeads);
  FileEvery(image, first, count, nodes, ix, ix2);
  lum::Print(*run.output, "\x1b[1A\x1b[K\x1b[1A\n");
}

}  // namespace

void ShowSorting(Run& run, const char* name) { lum::Print(*run.output, "Sorting %s...\n\x1b[1A\x1b[K\x1b[1A\n", name); }

void Append(ListHead& head, ListNode* nodes, uint32_t index) {
  const uint32_t ref = index + 1;
  if (head.first == 0)
    head.first = ref;
  else
    nodes[head.last - 1].next = ref;
  head.last = ref;
}

void BuildLists(Run& run) {
  BuildFileLists(run, run.oldfilemem, 0, run.oldfilelength, run.oldfilename, run.oldfilenodemem, run.oldfileixmem,
                 run.oldfileix2mem);
  if (run.oldfileix2mem == nullptr) {
    if (run.oldfileixmem != nullptr) {
      lum::Print(*run.output, "Not enough memory for second level lists - using simple list search.\n");
    } else {
      lum::Print(*run.output, "Not enough memory for lists - using mode 3 and linear search.\n");
      run.modenumber = 3;
    }
  }

  if (run.patchfilelength <= 0) return;
  // A patch file shorter than its header has nothing to index; its validation
  // ends the run later.
  const int32_t count = run.patchfilelength - lum::PatchHeaderSize;
  BuildFileLists(run, run.patchfilemem, lum::PatchHeaderSize, count, run.patchfilename, run.patchfilenodemem,
                 run.patchfileixmem, run.patchfileix2mem);
  if (run.patchfileix2mem == nullptr) {
    if (run.patchfileixmem != nullptr)
      lum::Print(*run.output, "Not enough memory for patchfile second level lists - using\nsimple list search.\n");
    else
      lum::Print(*run.output, "Not enough memory for patchfile lists - searching only in oldfile.\n");
  }
}

ListResume::~ListResume() { free(points); }

uint32_t FirstAtOrAfter(const Run& run, const ListHead* heads, unsigned key, int64_t start, ListResume& resume) {
  if (listresume && resume.heads != heads) {
    free(resume.points);
    const size_t count = heads == run.oldfileix2mem ? SecondLevelHeads : FirstByteHeads;
    resume.points = static_cast<ListResume::Point*>(lum::lumcalloc(count * sizeof(ListResume::Point)));
    resume.heads = resume.points != nullptr ? heads : nullptr;
  }
  ListResume::Point* point = listresume && resume.points != nullptr ? &resume.points[key] : nullptr;

  uint32_t ref = heads[key].first;
  // Every node before the resume point lies before its `from`, so before start.
  if (point != nullptr && (point->ref != 0 || point->from != 0) && point->from <= start) ref = point->ref;
  while (ref != 0 && run.oldfilenodemem[ref - 1].position < start) ref = run.oldfilenodemem[ref - 1].next;
  if (point != nullptr) *point = ListResume::Point{ref, int32_t(start)};
  return ref;
}

void ReleaseLists(Run& run) {
  free(run.oldfilenodemem);
  run.oldfilenodemem = nullptr;
  free(run.patchfilenodemem);
  run.patchfilenodemem = nullptr;
  Release(run.oldfileixmem);
  Release(run.oldfileix2mem);
  Release(run.patchfileixmem);
  Release(run.patchfileix2mem);
}

}  // namespace lumdelta
