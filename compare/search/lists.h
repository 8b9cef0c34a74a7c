// Position lists: every position of a file filed under the byte found there
// (byte lists, 256 heads) or under the two bytes found there (pair lists,
// 65536 heads, key 256 * b0 + b1). A finder walks only the positions that
// begin like the bytes it looks for, in ascending order. The lists are the
// way the finders search when the search index (index.h) cannot be had, and
// their walks are the reference the index's answers are checked against.
//
// A node refers to the next node of its list by index + 1 into its own node
// array (0 ends the list), so a node costs 8 bytes per indexed byte and a
// zero-filled array starts with every list end in place. Heads refer to nodes
// the same way; a head whose `first` is 0 is an empty list.
//
// Per file exactly one head table is filled: the pair table when it could be
// allocated, else the byte table (which is allocated first and stays, empty,
// beside a pair table). Finders test the pair table first, then the byte
// table, and search without lists when neither exists.
//
// Memory: 8 bytes per indexed byte, 2 KB and 512 KB of heads per file.
// Building never fails a run: a shortage gives fewer lists (pair -> byte ->
// none), and the driver says so and decides what to do. The lists are built
// once and never change.
#pragma once

#include <cstdint>

#include "caches.h"
#include "sources.h"

namespace lumdelta {

struct ListNode {
  uint32_t next;  // index + 1 of the next node in the same array; 0 at the end
  int32_t position;
};

struct ListHead {
  uint32_t first;  // index + 1 of the first node; 0 for an empty list
  uint32_t last;   // index + 1 of the last node; meaningless when empty
};

// One file's lists. Old file: node i holds position i. Patch file: node k
// holds offset 12 + k, counted from the patch file's first byte.
struct FileLists {
  ListNode* nodes = nullptr;
  ListHead* byteheads = nullptr;  // 256 heads, by first byte
  ListHead* pairheads = nullptr;  // 65536 heads, by first two bytes
  FileLists() = default;
  FileLists(const FileLists&) = delete;
  FileLists& operator=(const FileLists&) = delete;
  ~FileLists();
};

struct PositionLists {
  FileLists oldfile;
  FileLists patchfile;
};

// What a file got.
enum class ListsBuilt { None, ByteKeys, PairKeys };

// Files positions first .. first + count - 1 of `image` (count may be
// negative: nothing to file) into `lists`, which must be empty. The key of
// the last position reads the zero byte behind the image. Allocations, in
// this order: byte heads, nodes, pair heads; what was given up is released.
ListsBuilt BuildFileLists(FileLists& lists, const unsigned char* image, int32_t first, int32_t count);

// What BuildFileLists would file `count` positions into with the memory the
// process can have now: the same allocations, released at once untouched.
// For a coding that needs no lists but says what it would get.
ListsBuilt ListsThatFit(int32_t count);

// Frees a file's lists and sets its references to null.
void ReleaseFileLists(FileLists& lists);

// Appends node `index` of `nodes` to the end of the list `head` in constant
// time. The node's own next reference is left as it is (0 from the
// zero-filled array).
void Append(ListHead& head, ListNode* nodes, uint32_t index);

// The first node (index + 1, 0 for none) at or beyond position `start` in the
// old file's list `key` of `heads` (its pair or byte heads), for walks that
// begin at a window start.
//
// The plain form follows the list from its head. Window starts mostly move
// forward, so with `tuning.listresume` each list keeps a resume point in
// `resume` and a later start at or beyond it is reached from there; the node
// returned is the same. The resume points take 8 bytes per head, allocated at
// the first call; without that memory the plain form runs.
uint32_t FirstAtOrAfter(const Sources& sources, const ListHead* heads, unsigned key, int64_t start,
                        ListResume& resume);

}  // namespace lumdelta
