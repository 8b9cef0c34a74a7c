#include "fixtranscript.h"

#include "listing.h"
#include "signals.h"

namespace lumfix::transcript {

namespace {

// The terminal controls of the transcript.
#define CLEAR_TO_LINE_END "\x1b[K"
#define CURSOR_UP_ONE_LINE "\x1b[1A"
#define CURSOR_RIGHT_BY_U "\x1b[%uC"  // by the columns of an unsigned argument

// How far the cursor moves right behind " New file is", so that the new
// file's version text starts in the column of the old file's in the status
// line of pass `lastpass`: " Applying patches to " is 9 columns longer than
// " New file is", and " (pass n)" adds 9 for a pass number of one digit and
// 10 for two. Longer numbers get 10 as well (the text then stands early).
unsigned VersionColumnShift(uint32_t lastpass) { return lastpass == 1 ? 9 : lastpass <= 9 ? 18 : 19; }

}  // namespace

void Waiting(lum::Output& output, const char* patchfilename) {
  lum::Print(output, "%sWaiting for another run to finish with %s.\n", output.plain ? "" : CLEAR_TO_LINE_END,
             patchfilename);
}

void ApplyingPatches(lum::Output& output, uint32_t pass) {
  lum::Print(output, "%s Applying patches", output.plain ? "" : CLEAR_TO_LINE_END);
  if (pass > 1) lum::Print(output, " (pass %u)", pass);
}

void ApplyingPatchesTo(lum::Output& output, const char* oldversiontext) {
  if (oldversiontext != nullptr) lum::Print(output, " to %s", oldversiontext);
  lum::Print(output, "... ");
}

void Verified(lum::Output& output) { lum::Print(output, "OK\n"); }

void HandedOver(lum::Output& output) {
  if (!output.plain) lum::Print(output, CURSOR_UP_ONE_LINE);
}

void NewFileVersion(lum::Output& output, bool recursive, uint32_t lastpass, const char* newversiontext) {
  const unsigned shift = VersionColumnShift(lastpass);
  if (output.plain) {
    // Every status line ended where it stood: no column to line up with.
    if (newversiontext != nullptr) lum::Print(output, " New file is %s\n", newversiontext);
    return;
  }
  if (!recursive) {
    if (newversiontext != nullptr) lum::Print(output, " New file is" CURSOR_RIGHT_BY_U "%s\n", shift, newversiontext);
  } else if (newversiontext == nullptr) {
    lum::Print(output, "\n");
  } else {
    lum::Print(output, "\n New file is" CURSOR_RIGHT_BY_U "%s\n", shift, newversiontext);
  }
}

void Intact(lum::Output& output, const char* patchfilename, const char* format, uint32_t entries, uint32_t total) {
  lum::Print(output, " File %s is intact: format %s, %lu entr%s, CRC total %08lx.\n", patchfilename, format,
             static_cast<unsigned long>(entries), entries == 1 ? "y" : "ies", static_cast<unsigned long>(total));
}

void Takes(lum::Output& output, const char* oldfilename, int64_t size, uint32_t crc, uint32_t number) {
  lum::Print(output, " Old file %s (%ld bytes, CRC %08lx) takes entry %lu:\n", oldfilename, long(size),
             static_cast<unsigned long>(crc), static_cast<unsigned long>(number));
  lum::ColumnHeads(output);
}

void RecursiveChain(lum::Output& output, const uint32_t* numbers, size_t count, bool circular) {
  lum::Print(output, " RECURSIVE applies entry %lu", static_cast<unsigned long>(numbers[0]));
  const size_t applied = circular ? count - 1 : count;
  for (size_t i = 1; i < applied; i++) lum::Print(output, ", then %lu", static_cast<unsigned long>(numbers[i]));
  if (circular)
    lum::Print(output, ", then meets entry %lu again and stops (\"Circular reference\").\n",
               static_cast<unsigned long>(numbers[count - 1]));
  else
    lum::Print(output, "%s: no entry takes %s new file.\n", applied == 1 ? " only" : ", then stops",
               applied == 1 ? "its" : "the last");
}

void Failed(lum::Output& output, const lum::Failure& failure) {
  lum::Write(output, failure.printed.data(), failure.printed.size());
}

void Deleted(lum::Output& output, const char* newfilename) { lum::Print(output, "File %s deleted.\n", newfilename); }

void DeletedOnInterrupt(const char* newfilename) {
  lum::SafePrint("File ");
  lum::SafePrint(newfilename);
  lum::SafePrint(" deleted.\n");
}

}  // namespace lumfix::transcript
