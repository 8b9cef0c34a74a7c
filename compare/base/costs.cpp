#include "costs.h"

#include <algorithm>

namespace lumdelta {

int32_t FullMatchCap(int32_t type) { return type == 2 ? lum::MaxBlockLength2 : MatchCap; }

int32_t OldLengthCost(int32_t type, int32_t length) { return lum::LengthFieldBytes(type, length); }

// The bytes of the position code the encoder writes (lum::PositionCodeBytes),
// tested form by form in line: this runs for every candidate.
int32_t OldPositionCost(int32_t type, int64_t position, int64_t relativebase) {
  const int64_t d = position - relativebase;
  // Type 2 counts its escape and u32 as 4 bytes where 7 are written.
  if (type == 2) return (d >= lum::RelativeMin && d <= lum::RelativeMax2) ? 2 : position <= lum::Absolute24Max2 ? 3 : 4;
  // uint64_t(d): 0 <= d <= the near range's end in one comparison.
  if (uint64_t(d) <= (type == 4 ? lum::NearMax4 : lum::NearMax1)) return 1;
  return (d >= lum::RelativeMin && d <= lum::RelativeMax) ? 3 : position <= lum::Absolute24Max ? 4 : 5;
}

int32_t PatchLengthCost(int32_t type, int32_t length) {
  // Less for a length the head byte holds alone.
  switch (type) {
    case 1: return length <= lum::ShortLengthMax ? -2 : 0;
    case 2: return length <= lum::ShortLengthMax2 ? -1 : 0;
    default: return length <= lum::ShortLengthMax4 ? -2 : 0;
  }
}

int32_t PatchPositionCost(int32_t type, int64_t position, int64_t relativebase) {
  const int64_t d = position - relativebase;
  // Within type 2's relative reach, in every type.
  const bool nearby = d >= lum::RelativeMin && d <= lum::RelativeMax2;
  const bool low = position <= PatchLowPosition;
  switch (type) {
    case 1: return 7 - (low ? 1 : 0) - (nearby ? 2 : 0);
    case 2: return 9 - (low ? 4 : 0) - (nearby ? 2 : 0);
    default: return 7 - (nearby ? 2 : 0);
  }
}

int32_t OldFileCost(int32_t type, int32_t length, int64_t position, int64_t relativebase) {
  return OldLengthCost(type, length) + OldPositionCost(type, position, relativebase);
}

int32_t PatchFileCost(int32_t type, int32_t length, int64_t position, int64_t relativebase) {
  return PatchLengthCost(type, length) + PatchPositionCost(type, position, relativebase);
}

void CostBand(int32_t type, bool withpatch, int32_t* least, int32_t* most) {
  // Old file: type 2 from 1 + 2 to 2 + 4 bytes, types 1 and 4 from 1 + 1 to 6 + 5.
  *least = type == 2 ? 3 : 2;
  *most = type == 2 ? 6 : 11;
  if (withpatch) {
    // Patch file: type 1 from 2 to 7, type 2 from 2 to 9, type 4 from 3 to 7.
    *least = std::min(*least, type == 4 ? 3 : 2);
    *most = std::max(*most, type == 2 ? 9 : 7);
  }
}

Window Type3Window(int64_t relativebase, int64_t oldlength, int32_t minlength) {
  return Window{std::max<int64_t>(relativebase + lum::RelativeMin, 0),
                std::min<int64_t>(relativebase + Type3Reach, oldlength - minlength)};
}

int32_t Type3LengthCost(int32_t length) { return lum::LengthFieldBytes(3, length); }

int32_t Type3PositionCost(int64_t position, int64_t relativebase) {
  // 0 <= d <= NearMax3, in one unsigned comparison.
  const bool near = uint64_t(position - relativebase) <= lum::NearMax3;
  return lum::PositionCodeBytes(3, near ? lum::PositionForm::Near : lum::PositionForm::Relative);
}

int64_t Type3LeastGain(int64_t least) {
  int64_t gain = least - Type3LengthCost(int32_t(least));
  // The first lengths of the longer length fields.
  for (const int32_t step : {lum::ShortLengthMax + 1, lum::Length16Max + 1})
    if (least < step) gain = std::min<int64_t>(gain, step - Type3LengthCost(step));
  return gain - Type3PositionCost(-1, 0);  // the dearer position code: one before the base
}

}  // namespace lumdelta
