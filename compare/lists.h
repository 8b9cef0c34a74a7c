// Position lists: every position of the old file, and of the existing patch
// file behind its 12-byte header, filed under the byte found there (first-byte
// lists, 256 heads) or under the two bytes found there (second-level lists,
// 65536 heads, key 256 * b0 + b1). A finder walks only the positions that begin
// like the bytes it looks for, in ascending order.
//
// A node refers to the next node of its list by index + 1 into its own node
// array (0 ends the list), so a node costs 8 bytes per indexed byte and a
// zero-filled array starts with every list end in place. Heads refer to nodes
// the same way; a head whose `first` is 0 is an empty list.
//
// Per file exactly one head table is filled: the second-level one when it could
// be allocated, else the first-byte one (which then stays allocated, empty,
// beside a second-level table). Finders test ix2 first, then ix, and search
// without lists when neither exists.
//
// Memory: 8 bytes per old-file byte and per patch-file byte, 2 KB and 512 KB of
// heads per file. BuildLists never ends the run: every shortage prints a notice
// and falls back (second level -> first byte -> none). The lists are built once
// and never change; the driver's cleanup releases them.
#pragma once

#include <cstdint>

namespace lumdelta {

struct ListNode {
  uint32_t next;  // index + 1 of the next node in the same array; 0 at the end
  int32_t position;
};

struct ListHead {
  uint32_t first;  // index + 1 of the first node; 0 for an empty list
  uint32_t last;   // index + 1 of the last node; meaningless when empty
};

// A run's lists are in its record (state.h: oldfilenodemem, oldfileixmem,
// oldfileix2mem and the same for the patch file). Old file: node i holds
// position i. Patch file: node k holds offset 12 + k, counted from the patch
// file's first byte.
struct Run;

// Appends node `index` of `nodes` to the end of the list `head` in constant
// time. The node's own next reference is left as it is (0 from the
// zero-filled array).
void Append(ListHead& head, ListNode* nodes, uint32_t index);

// Builds the run's lists of the old file and, when patchfilelength > 0, of
// the patch file, from the file images, printing the "Sorting" lines and the
// shortage notices. Sets the run's `modenumber` to 3 when the old file gets
// no lists at all.
void BuildLists(Run& run);

// The two lines that building a file's lists prints: "Sorting <name>..." and
// the sequence that erases it again.
void ShowSorting(Run& run, const char* name);

// Frees every list allocation of the run and sets the references to null.
void ReleaseLists(Run& run);

// Resume points of one walker (an encoding pass) over the old file's lists: per
// list, its first node at or beyond the last window start asked for.
struct ListResume {
  struct Point {
    uint32_t ref;
    int32_t from;
  };
  Point* points = nullptr;           // zero-filled: "none yet"
  const ListHead* heads = nullptr;   // the head table they belong to
  ~ListResume();
};

// The first node (index + 1, 0 for none) at or beyond position `start` in the
// old file's list `key` of `heads` (oldfileix2mem or oldfileixmem), for walks
// that begin at a window start.
//
// The plain form follows the list from its head. Window starts mostly move
// forward, so by default each list keeps a resume point in `resume` and a
// later start at or beyond it is reached from there; the node returned is the
// same. The resume points take 8 bytes per head, allocated at the first call;
// without that memory, and whenever `listresume` is false, the plain form runs.
uint32_t FirstAtOrAfter(const Run& run, const ListHead* heads, unsigned key, int64_t start, ListResume& resume);
extern bool listresume;

}  // namespace lumdelta
