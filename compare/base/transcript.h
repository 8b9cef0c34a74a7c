// What lumdelta prints, in one place: every line of its transcript, with the
// terminal sequences that rewrite status lines in place ("\r", "\x1b[1A" up
// one line, "\x1b[K" erase to its end, "\x1b[<n>C" n columns right). The
// other modules report what happens and the numbers; they format nothing.
// Failure texts are the message table's (messages.h).
//
// A status line that is to be replaced later is printed with its line end,
// and the replacement begins by going up and erasing it. Progress figures are
// printed without a line end behind a carriage return.
//
// Run-level lines go to the run's output; a pass's lines go through the pass
// (PassPrint), which keeps passes side by side in order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "entrychain.h"
#include "output.h"
#include "pass.h"

namespace lumdelta::transcript {

// Before the files are compared.
void Waiting(lum::Output& out, const char* patchname);
void Sorting(lum::Output& out, const char* name);  // a file's lists or index was built
enum class SearchNotice {
  OldFileByteLists,   // the old file got byte lists only
  OldFileNoLists,     // the old file got no lists: MODE 3 and its scan
  PatchFileByteLists,
  PatchFileNoLists,   // copies come from the old file only
};
void Notice(lum::Output& out, SearchNotice notice);
void WorkingOn(lum::Output& out, const char* oldname);
// `text` is the version text found, `length` its bytes up to where it ends.
void VersionInfo(lum::Output& out, bool oldfile, const unsigned char* text, size_t length);

// The patch file's headers.
void CreatingPatchFile(lum::Output& out);
void ChecksummingOldFile(lum::Output& out);
void ChecksummingPatchFile(lum::Output& out);
void ChecksumDone(lum::Output& out);  // erases the line of the checksum just taken
void Appending(lum::Output& out, const char* patchname, uint32_t entries);
void RemovedTail(lum::Output& out, int32_t bytes);
void OldChecksumKnown(lum::Output& out);  // the line that "CRC new" replaces
void ChecksummingNewFile(lum::Output& out);
void FinalCheck(lum::Output& out);
void ChecksummingTotal(lum::Output& out);
void TotalChecksum(lum::Output& out, uint32_t total);

// Encoding.
void BeforePasses(lum::Output& out);
void Progress(Pass& pass, int32_t percent);
void ListMatchBlock(Pass& pass, int32_t oldlength, int32_t start, int32_t length, int32_t position);
void ListDataBlock(Pass& pass, int32_t start, int32_t length);
// A step of the compact coding: `copy` bytes from the old file's `position`
// (with their differences), then `literal` bytes.
void ListCompactStep(Pass& pass, int32_t start, int32_t copy, int32_t position, int32_t literal);
// A compact entry's stream `kind` (compactformat.h): its bytes before and
// after compression.
void CompactStreamSize(Pass& pass, int kind, size_t decoded, size_t coded);
// References of the kind `name` that the copies took, and how many of them
// the prediction made right.
void PredictedReferences(Pass& pass, const char* name, int64_t sites, int64_t right);
void PassLine(Pass& pass, int number, int passes);
void PassSize(lum::Output& out, int64_t size);
void IdenticalFiles(lum::Output& out);
void BestResult(lum::Output& out, uint32_t type, int32_t vary);
// The end of the encoding: the progress line completed or, with VERBOSE and
// no block listing, the pass lines' last line taken back.
void EncodingDone(lum::Output& out, bool verbose, bool listblocks);

// The end of a run.
void Finished(lum::Output& out);
void Failed(lum::Output& out, const lum::Failure& failure);
void RestoreFailed(lum::Output& out, const char* patchname);
void Deleted(lum::Output& out, const char* patchname);
// The same two from an interruption handler: async-signal-safe, straight to
// standard output.
void RestoreFailedFromHandler(const char* patchname);
void DeletedFromHandler(const char* patchname);

}  // namespace lumdelta::transcript
