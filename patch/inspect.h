// lumfix's inspection of a patch file, which writes nothing: the entry table
// (--list), a check of the header, the total checksum and the entry chain
// (--test), and the entry an old file takes with the chain RECURSIVE would
// walk from it (--which). The patch file is read as a pass of lumfix reads it
// (patchreading.h): under its shared lock, with the same messages for every
// failure (fixmessages.h), and lines of its own (fixtranscript.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "entrychain.h"

#include "failure.h"
#include "output.h"
#include "status.h"

namespace lumfix {

enum class Inspection { List, Test, Which };

// Inspects `patchname` (with Which, for the old file `oldname`; otherwise
// null), printing to `out`. Returns Ok, or Failed with the failure's text in
// *printed (when not null), its cause and error number in *outcome (when not
// null). List and Which read the entries in front of an
// interrupted append, as lumfix does; Test fails on it.
//
// With `visit`, List hands each entry to it, with its number, instead of
// printing the table; a nonzero return ends the walk there (a success).
using EntryVisitor = std::function<int(uint32_t number, const lum::EntryHeader& entry)>;
lum::Status Inspect(Inspection what, const char* oldname, const char* patchname, lum::Output& out,
                    std::string* printed, lum::Outcome* outcome = nullptr, const EntryVisitor& visit = nullptr);

}  // namespace lumfix
