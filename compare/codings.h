// The codings lumdelta can make an entry in, and what each needs: the one
// table that the driver, the optimiser, the library and the tests look up.
// A new coding is a row here (and its encoder).
//
//   coding     option        encoder       entry type  search            passes
//   Quick      (none)        EncodeQuick   3           none              1
//   Type1..4   MODE 1..4     EncodeTypeN   N           old + patch file  1
//                                                      (Type3: a window of the old file, by its own region)
//   Auto       AUTO          optimiser     kept pass   old + patch file  types 1-4
//   AutoDeep   AUTO DEEP     optimiser     kept pass   old + patch file  types 1-4, each VARY -1, 0, +1
//   Compact    COMPACT       EncodeCompact 5           old file, index   1
//   CompactDeep COMPACT DEEP EncodeCompactDeep 5       old file, index   1 (its differences compressed harder)
//
// Compact entries (codec/compactformat.h) are the one coding that only a
// patch file of the later format ("LDX3") may hold; see LaterFormat.
#pragma once

#include <cstdint>
#include <cstdio>

#include "encodeloop.h"

namespace lumdelta {

enum class Coding { Quick, Type1, Type2, Type3, Type4, Auto, AutoDeep, Compact, CompactDeep };

// One pass over the new file in one block coding (encodeloop.h).
using Encoder = void (*)(const Sources& sources, Pass& pass, EncodedStream& stream, FILE* out);

// What the finder of a coding searches, built before any pass runs.
enum class SearchScope {
  None,              // quick mode: a small window of the old file, scanned
  OldFile,           // type 3: a window of the old file, searched by its own region (regionsearch.h)
  OldAndPatchFile,   // types 1, 2, 4 and the optimiser: both files, wholly
  OldFileIndexed,    // compact entries: the old file, through the index only
};

struct CodingInfo {
  Encoder encode;      // one pass; null for the optimiser's codings
  uint32_t type;       // the block type an encoder writes (the optimiser's: that of the pass it keeps)
  SearchScope search;
  // Type 3 builds no position lists; for old files up to this size it says
  // what lists it would get (preparesearch.h). 0 for the other codings.
  int64_t listlimit;
  // The optimiser's codings: each of types 1 to 4 with VARY from -spread to
  // +spread. -1 for the one-pass codings.
  int32_t spread;
};

const CodingInfo& InfoOf(Coding coding);

// MODE n: the one-pass coding of block type n (1 to 4).
Coding FixedCoding(int type);

// True for the codings that run the optimiser.
inline bool Optimised(Coding coding) { return InfoOf(coding).spread >= 0; }

// True for the codings whose entries only a patch file of the later format
// may hold (readers that know only "LDX2" would misread them).
inline bool LaterFormat(Coding coding) { return coding == Coding::Compact || coding == Coding::CompactDeep; }

}  // namespace lumdelta
