/*
 * Keeps one constant row per coding: its encoder, entry type, search needs and spread. Rows are
 * found by the enumeration's integer value, so a new or moved enumerator needs its row at the same
 * place.
 */
#include "codings.h"

#include "compactformat.h"
#include "encode1.h"
#include "encode2.h"
#include "encode3.h"
#include "encode4.h"
#include "encodecompact.h"
#include "encodequick.h"

namespace lumdelta {

namespace {

// MODE 3 scans old files above 2 MB instead of listing them.
constexpr int64_t Type3ListLimit = 0x200000;

// In the order of the enumeration.
const CodingInfo codings[] = {
    {EncodeQuick, 3, SearchScope::None, 0, -1},
    {EncodeType1, 1, SearchScope::OldAndPatchFile, 0, -1},
    {EncodeType2, 2, SearchScope::OldAndPatchFile, 0, -1},
    {EncodeType3, 3, SearchScope::OldFile, Type3ListLimit, -1},
    {EncodeType4, 4, SearchScope::OldAndPatchFile, 0, -1},
    {nullptr, 0, SearchScope::OldAndPatchFile, 0, 0},
    {nullptr, 0, SearchScope::OldAndPatchFile, 0, 1},
    {EncodeCompact, lum::compact::CompactEntryType, SearchScope::OldFileIndexed, 0, -1},
    {EncodeCompactDeep, lum::compact::CompactEntryType, SearchScope::OldFileIndexed, 0, -1},
};

}  // namespace

// The Auto and AutoDeep rows hold a null encoder; check Optimised before calling encode.
const CodingInfo& InfoOf(Coding coding) { return codings[int(coding)]; }

// Precondition: type is 1 to 4, since type - 1 is the index.
Coding FixedCoding(int type) {
  static const Coding fixed[] = {Coding::Type1, Coding::Type2, Coding::Type3, Coding::Type4};
  return fixed[type - 1];
}

}  // namespace lumdelta
