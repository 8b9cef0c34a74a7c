/*
 * Turns the events of a run into text, in one of two styles picked by the output's plain flag:
 * lines that simply follow each other, or lines that move the cursor and rewrite earlier status.
 * The rewriting is relative to where the previous call left the cursor, so on a terminal the order
 * of calls matters: a function that takes back a line counts on the right line standing directly
 * above. The handler variants at the end use neither an output nor a format.
 */
#include "transcript.h"

#include "signals.h"

namespace lumdelta::transcript {

namespace {

// Going up keeps the column, so this clears a whole line only when the cursor stands at column 0,
// as it does after a line end.
constexpr char UpAndErase[] = "\x1b[1A\x1b[K";

// What takes back the line above, for the next one to replace it; nothing
// in plain lines.
const char* TakeBack(const lum::Output& out) { return out.plain ? "" : UpAndErase; }

}  // namespace

void Waiting(lum::Output& out, const char* patchname) {
  lum::Print(out, "Waiting for another run to finish with %s.\n", patchname);
}

// On a terminal the cursor ends at the start of the cleared line, so the next text takes the place
// of the message.
void Sorting(lum::Output& out, const char* name) {
  // Shown while sorting, then taken back: up, erase, up, and a line end.
  if (out.plain)
    lum::Print(out, "Sorting %s...\n", name);
  else
    lum::Print(out, "Sorting %s...\n%s\x1b[1A\n", name, UpAndErase);
}

void Notice(lum::Output& out, SearchNotice notice) {
  switch (notice) {
    case SearchNotice::OldFileByteLists:
      lum::Print(out, "Not enough memory for second level lists - using simple list search.\n");
      break;
    case SearchNotice::OldFileNoLists:
      lum::Print(out, "Not enough memory for lists - using mode 3 and linear search.\n");
      break;
    case SearchNotice::PatchFileByteLists:
      lum::Print(out, "Not enough memory for patchfile second level lists - using\nsimple list search.\n");
      break;
    case SearchNotice::PatchFileNoLists:
      lum::Print(out, "Not enough memory for patchfile lists - searching only in oldfile.\n");
      break;
  }
}

void WorkingOn(lum::Output& out, const char* oldname) { lum::Print(out, "Working on %s\n", oldname); }

// The text is written by its length: it needs no terminating zero, and a percent sign in it is not
// read as a format.
void VersionInfo(lum::Output& out, bool oldfile, const unsigned char* text, size_t length) {
  lum::Print(out, "%s", oldfile ? " Version info old: " : " Version info new: ");
  lum::Write(out, text, length);
  lum::Print(out, "\n");
}

void CreatingPatchFile(lum::Output& out) { lum::Print(out, " Creating patchfile\n"); }
void ChecksummingOldFile(lum::Output& out) { lum::Print(out, " CRC old...\n"); }
void ChecksummingPatchFile(lum::Output& out) { lum::Print(out, " CRC patch...\n"); }
void ChecksumDone(lum::Output& out) { lum::Print(out, "%s", TakeBack(out)); }

void Appending(lum::Output& out, const char* patchname, uint32_t entries) {
  lum::Print(out, " File %s contains patches for %ld file%s - appending new data.\n", patchname, long(entries),
             entries > 1 ? "s" : "");
}

void RemovedTail(lum::Output& out, int32_t bytes) {
  lum::Print(out, " Removed %ld bytes left behind by an interrupted run.\n", long(bytes));
}

// On a terminal this leaves an empty line for ChecksummingNewFile to go up to and erase; without
// it the last line of real text would be wiped.
void OldChecksumKnown(lum::Output& out) {
  if (!out.plain) lum::Print(out, "\n");
}
void ChecksummingNewFile(lum::Output& out) { lum::Print(out, "%s CRC new...\n", TakeBack(out)); }
void FinalCheck(lum::Output& out) { lum::Print(out, "%s Final check:\n", TakeBack(out)); }
void ChecksummingTotal(lum::Output& out) { lum::Print(out, " CRC total...\n"); }

void TotalChecksum(lum::Output& out, uint32_t total) {
  lum::Print(out, "%s CRC total %08lx\n", TakeBack(out), static_cast<unsigned long>(total));
}

void BeforePasses(lum::Output& out) {
  if (!out.plain) lum::Print(out, "\n");
}

// On a terminal each figure overwrites the one before it and leaves the cursor on that line, which
// is why PassLine and PassSize start with a carriage return.
void Progress(Pass& pass, int32_t percent) {
  if (!pass.out->output->plain) {
    PassPrint(pass, "\r%3ld%%", long(percent));
    return;
  }
  // A line for every tenth passed, up to 90 (EncodingDone says 100).
  const int32_t before = pass.shown == 200 ? 0 : pass.shown;
  // With 38 shown, 41 prints 40%, since 4 is above 3; a following 47 prints nothing. A jump from
  // 18 to 41 prints 40% alone, without the tens between.
  if (percent / 10 > before / 10 && percent < 100) PassPrint(pass, "%4ld%%\n", long(percent / 10 * 10));
}

void ListMatchBlock(Pass& pass, int32_t oldlength, int32_t start, int32_t length, int32_t position) {
  // Positions from the old file's length on lie in the patch file.
  const bool inold = position < oldlength;
  // With an old file of 1000 bytes, position 1200 is listed as 200 in the patch file, and position
  // 1000 as its first byte, 0.
  PassPrint(pass, "%8ld match: %8ld bytes from position %8ld in %s\n", long(start), long(length),
            long(inold ? position : position - oldlength), inold ? pass.out->oldname : pass.out->patchname);
}

void ListDataBlock(Pass& pass, int32_t start, int32_t length) {
  PassPrint(pass, "%8ld data:  %8ld byte%c\n", long(start), long(length), length > 1 ? 's' : ' ');
}

void ListCompactStep(Pass& pass, int32_t start, int32_t copy, int32_t position, int32_t literal) {
  PassPrint(pass, "%8ld copy:  %8ld bytes from position %8ld in %s, %8ld literal byte%c\n", long(start), long(copy),
            long(position), pass.out->oldname, long(literal), literal != 1 ? 's' : ' ');
}

void CompactStreamSize(Pass& pass, int kind, size_t decoded, size_t coded) {
  // The order of the names is the numbering of the streams; kind indexes them directly and must be
  // 0, 1 or 2.
  static const char* const names[] = {"control numbers", "differences", "literal bytes"};
  PassPrint(pass, "%-16s %10lu bytes, compressed %10lu\n", names[kind], static_cast<unsigned long>(decoded),
            static_cast<unsigned long>(coded));
}

void PredictedReferences(Pass& pass, const char* name, int64_t sites, int64_t right) {
  PassPrint(pass, "predicted %-22s %10ld of %10ld right\n", name, long(right), long(sites));
}

void PassLine(Pass& pass, int number, int passes) {
  // Numbers of two digits where there are ten passes or more.
  const char* up = pass.out->output->plain ? "" : "\r\x1b[1A\x1b[K";
  // Both numbers get the same width within a run, which keeps the line at 14 characters or fewer
  // for up to 99 passes; PassSize relies on that.
  if (passes >= 10)
    PassPrint(pass, "%s Pass %2d of %2d\n", up, number, passes);
  else
    PassPrint(pass, "%s Pass %d of %d\n", up, number, passes);
}

// Goes back up to the pass line and 14 columns right, just past the longer form such as " Pass  3
// of 12". Of the two line ends, the first returns to the progress line and the second steps below
// it, so that the next PassLine goes up onto the old progress figure and erases it.
void PassSize(lum::Output& out, int64_t size) {
  // On the pass's line, behind " Pass n of n"; in plain lines, a line below it.
  if (out.plain)
    lum::Print(out, " Pass size %ld\n", long(size));
  else
    lum::Print(out, "\r\x1b[1A\x1b[14C%8ld\n\n", long(size));
}

// The extra line end on a terminal leaves a blank line under the message, which a verbose
// EncodingDone can take back without touching the message itself. BestResult does the same.
void IdenticalFiles(lum::Output& out) {
  lum::Print(out, "%s Oldfile and newfile are identical.\n%s", out.plain ? "" : "\x1b[1A", out.plain ? "" : "\n");
}

void BestResult(lum::Output& out, uint32_t type, int32_t vary) {
  lum::Print(out, "%s Best result with MODE %ld VARY %d.\n%s", out.plain ? "" : "\x1b[1A", long(type), int(vary),
             out.plain ? "" : "\n");
}

void EncodingDone(lum::Output& out, bool verbose, bool listblocks) {
  if (listblocks) return;
  if (out.plain) {
    if (!verbose) lum::Print(out, " 100%%\n");
    return;
  }
  lum::Print(out, verbose ? "\x1b[1A\r\x1b[K" : "\r\x1b[K 100%%\n");
}

void Finished(lum::Output& out) { lum::Print(out, "Finished.\n"); }

void Failed(lum::Output& out, const lum::Failure& failure) {
  lum::Write(out, failure.printed.data(), failure.printed.size());
}

void RestoreFailed(lum::Output& out, const char* patchname) {
  lum::Print(out, "\nError while restoring %s.\n\n", patchname);
}

void Deleted(lum::Output& out, const char* patchname) { lum::Print(out, "File %s deleted.\n", patchname); }

// Written in three pieces because formatted printing is not async-signal-safe.
void RestoreFailedFromHandler(const char* patchname) {
  lum::SafePrint("\nError while restoring ");
  lum::SafePrint(patchname);
  lum::SafePrint(".\n\n");
}

void DeletedFromHandler(const char* patchname) {
  lum::SafePrint("File ");
  lum::SafePrint(patchname);
  lum::SafePrint(" deleted.\n");
}

}  // namespace lumdelta::transcript
