// What lumfix's driver (lumfix.h) and its inspection (inspect.h) read from a
// patch file and an old file, each step recording its failure's message in
// the run (fixmessages.h) and returning false.
#pragma once

#include <cstdint>
#include <cstdio>

#include "entrychain.h"
#include "fixrun.h"

namespace lumfix {

// The version text of a file: nothing with NOVERSION; a short read fails.
bool FindVersionText(Run& run, FILE* file, const char** text);

// The checksum of a whole file; a failed read fails.
bool Checksum(Run& run, FILE* file, uint32_t* crc);

// The size of an input file, with its message when it cannot be measured or
// is too large for the format.
bool Measure(Run& run, FILE* file, const char* name, int64_t* size);

// The patch file's magic, of which `got` bytes were read: "LDX2" or "LDX3"
// (which sets run.compactentries), else the message for what it is.
bool ValidateMagic(Run& run, const lum::PatchHeader& header, size_t got);

// Takes the shared lock on the patch file, waiting (with a line saying so
// unless QUIET) while lumdelta appends.
bool LockPatchFile(Run& run);

// Walks the entry chain to the entry whose filesize and CRCold match the old
// file (run.oldfilelength, `oldcrc`): *number is its number (0: none) and
// *offset where it starts, *entry read whole and the patch file positioned at
// its block stream.
bool SelectEntry(Run& run, uint32_t entrycount, uint32_t oldcrc, lum::EntryHeader* entry, uint32_t* number,
                 int64_t* offset);

}  // namespace lumfix
