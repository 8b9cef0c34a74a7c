// The table of a patch file's entries, as both programs print it: lumdelta
// after every entry it appends, lumfix --list and --which.
#pragma once

#include <cstdint>

#include "entrychain.h"
#include "output.h"

namespace lum {

// " File <patchname> contains patches for <n> file(s)." and the column heads.
void ListingHeader(Output& out, const char* patchname, uint32_t entries);

// The column heads alone.
void ColumnHeads(Output& out);

// One entry's row.
void ListingRow(Output& out, const EntryHeader& entry);

}  // namespace lum
