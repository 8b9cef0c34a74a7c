// What a finder weighs a candidate by, and where it may look: the cost
// estimates of a match block (the bytes it takes, by block type, length and
// position), the longest match of each finder, and the type-3 window. The
// walks (findfull.h, findwindow.h) and the index answers (indexsearch.h) read
// them alike; the field boundaries they follow are in common/fields.h.
#pragma once

#include <cstdint>

#include "fields.h"
#include "match.h"

namespace lumdelta {

// Longest match of `type`: 0x3fff for type 2, 0xffffff for types 1 and 4.
int32_t FullMatchCap(int32_t type);

// Cost estimates in bytes of a match block of `length` at source `position`,
// with d = position - relativebase. For old-file positions the estimate is the
// size of the block the encoder writes (type 2 counts a position above 0x7ffffe
// as 4 bytes where 7 are written); patch-file positions have estimates of
// their own, which may differ from what is written.
// Patch-file positions up to this one cost less in types 1 and 2.
constexpr int64_t PatchLowPosition = 0x3fffff;

int32_t OldFileCost(int32_t type, int32_t length, int64_t position, int64_t relativebase);
int32_t PatchFileCost(int32_t type, int32_t length, int64_t position, int64_t relativebase);

// The two parts that every estimate is the sum of: one that depends on the
// length only, one on the position and the relative base only. The patch
// file's length part is a bonus (0 or negative).
int32_t OldLengthCost(int32_t type, int32_t length);
int32_t OldPositionCost(int32_t type, int64_t position, int64_t relativebase);
int32_t PatchLengthCost(int32_t type, int32_t length);
int32_t PatchPositionCost(int32_t type, int64_t position, int64_t relativebase);

// The least and the greatest estimate of `type` over every length and
// position, of the old file and, with `withpatch`, of the patch file too.
void CostBand(int32_t type, bool withpatch, int32_t* least, int32_t* most);

// The old-file positions a type-3 match may start at: the reach of the
// relative offset (d from -16384 to 49150, fields.h), cut at 0 and before the
// last `minlength` positions of the old file. Empty when end <= start.
struct Window {
  int64_t start, end;
};
Window Type3Window(int64_t relativebase, int64_t oldlength, int32_t minlength);

// Positions from relativebase + Type3Reach on cannot be coded in type 3.
constexpr int64_t Type3Reach = int64_t(lum::RelativeMax) + 1;

// The most positions a type-3 window spans.
constexpr int64_t Type3WindowWidth = Type3Reach - lum::RelativeMin;

// The type-3 cost estimate in its two parts: the length field, and the
// position code (1 byte from the relative base for 255 positions, else 3).
int32_t Type3LengthCost(int32_t length);
int32_t Type3PositionCost(int64_t position, int64_t relativebase);

// The least gain of a type-3 candidate at least `least` bytes long. A longer
// match may need a longer length field, so the least is not always that of a
// match of exactly `least` bytes: one of 128 bytes gains less than one of 127.
int64_t Type3LeastGain(int64_t least);

}  // namespace lumdelta
