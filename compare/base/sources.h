// What a match finder reads: the files in memory, the structures built over
// them, and the tuning. The driver fills it once the files are loaded and the
// index or the lists are built; from then on it does not change while passes
// run, several side by side. Finders and encoders take it beside their pass
// (pass.h), which holds everything a pass changes.
#pragma once

#include <cstdint>

#include "tuning.h"

namespace lumdelta {

struct SearchIndex;
struct PositionLists;

// A whole file in memory, followed by eight zero bytes that are not part of
// it, so that a key of up to eight bytes taken at any position reads inside
// the allocation (the search index reads the old file's image in place).
struct Image {
  const unsigned char* bytes = nullptr;
  int32_t length = 0;
};

// The eight bytes at p as a number, the first byte lowest; p must have eight
// readable bytes (an image's have, up to its last position).
inline uint64_t Load8(const unsigned char* p) {
  uint64_t v = 0;
  __builtin_memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

struct Sources {
  Image oldfile;
  Image newfile;
  // The existing patch file up to the end of its entry chain (an interrupted
  // run's remains are no part of it); length 0 for a new patch file. Source
  // positions number the old file first and then this file from its first
  // byte, header included.
  Image patchfile;
  // The search index over the old file and, where it covers it, the patch
  // file (index.h): null when none was built. Its lazily built parts change
  // under its own lock; everything else of it is read only.
  SearchIndex* index = nullptr;
  // An index not built yet, which a type-3 pass without `index` builds over
  // the old file once its walks through the window's region have been long
  // enough (regionsearch.h; Tuning::lateindexwork), and asks from then on:
  // MODE 3 builds none first. Null: none may be built.
  SearchIndex* lateindex = nullptr;
  // The position lists (lists.h): null when none were built. Finders that
  // have neither scan.
  const PositionLists* lists = nullptr;
  Tuning tuning;
};

}  // namespace lumdelta
