#include "transcript.h"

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
  lum::Print(output, CLEAR_TO_LINE_END "Waiting for another run to finish with %s.\n", patchfilename);
}

void ApplyingPatches(lum::Output& output, uint32_t pass) {
  lum::Print(output, CLEAR_TO_LINE_END " Applying patches");
  if (pass > 1) lum::Print(output, " (pass %u)", pass);
}

void ApplyingPatchesTo(lum::Output& output, const char* oldversiontext) {
  if (oldversiontext != nullptr) lum::Print(output, " to %s", oldversiontext);
  lum::Print(output, "... ");
}

void Verified(lum::Output& output) { lum::Print(output, "OK\n"); }

void HandedOver(lum::Output& output) { lum::Print(output, CURSOR_UP_ONE_LINE); }

void NewFileVersion(lum::Output& output, bool recursive, uint32_t lastpass, const char* newversiontext) {
  const unsigned shift = VersionColumnShift(lastpass);
  if (!recursive) {
    if (newversiontext != nullptr) lum::Print(output, " New file is" CURSOR_RIGHT_BY_U "%s\n", shift, newversiontext);
  } else if (newversiontext == nullptr) {
    lum::Print(output, "\n");
  } else {
    lum::Print(output, "\n New file is" CURSOR_RIGHT_BY_U "%s\n", shift, newversiontext);
  }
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
