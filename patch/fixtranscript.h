// What lumfix prints while it works, apart from the text of its failures
// (fixmessages.h): the waiting line, each pass's status line, the new file's
// version line, and, at the end, the recorded failure and the removal of the
// new file. Every byte of it is formatted here.
//
// The status lines of a RECURSIVE run overwrite each other: each pass clears
// the line it starts on, and after a hand-over the cursor goes back up onto
// the line just printed. The version line puts the new file's version text in
// the column where the last status line has the old file's.
//
// These only format; whether anything is printed (QUIET) and whether the
// output still works (lum::CheckOutput) are the driver's concern.
#pragma once

#include <cstddef>
#include <cstdint>

#include "failure.h"
#include "output.h"

namespace lumfix::transcript {

// Another run holds the patch file, and this one waits: "Waiting for another
// run to finish with <patch file>." on a line cleared first (between passes
// the cursor stands on the last status line).
void Waiting(lum::Output& output, const char* patchfilename);

// A pass begins its status line: " Applying patches" on a cleared line, and
// from pass 2 on " (pass <pass>)". The old file's version is read only then;
// a failure to read it ends the line where it stands.
void ApplyingPatches(lum::Output& output, uint32_t pass);

// The status line goes on: " to <version text>" when the old file has one
// (nullptr: none, or NOVERSION), then "... ". The decoding follows.
void ApplyingPatchesTo(lum::Output& output, const char* oldversiontext);

// The new file was decoded and has its checksum: "OK" ends the status line.
void Verified(lum::Output& output);

// RECURSIVE: the new file became the next pass's old file; the cursor goes
// back up onto the status line, for the next pass to overwrite.
void HandedOver(lum::Output& output);

// The run's last line, when the new file has a version text (nullptr: none,
// or NOVERSION): " New file is" and the text, under the old file's version in
// the status line of pass `lastpass`. RECURSIVE first moves below that status
// line, which the cursor stands on, also when there is no text.
void NewFileVersion(lum::Output& output, bool recursive, uint32_t lastpass, const char* newversiontext);

// Inspection (inspect.h). --test found nothing wrong: " File <name> is
// intact: format <magic>, <n> entries, CRC total <checksum>."
void Intact(lum::Output& output, const char* patchfilename, const char* format, uint32_t entries, uint32_t total);
// --which: " Old file <name> (<size> bytes, CRC <checksum>) takes entry <n>:"
// and the column heads of the listing; the entry's row follows.
void Takes(lum::Output& output, const char* oldfilename, int64_t size, uint32_t crc, uint32_t number);
// --which: the entries RECURSIVE applies in order, `count` of them; with
// `circular` the last one is an entry it has applied before.
void RecursiveChain(lum::Output& output, const uint32_t* numbers, size_t count, bool circular);

// A failed run: the failure's text as recorded, line ends included.
void Failed(lum::Output& output, const lum::Failure& failure);

// The cleanup removed the new file after a failure: "File <name> deleted."
void Deleted(lum::Output& output, const char* newfilename);
// The same from an interruption handler, straight to standard output with
// lum::SafePrint. Async-signal-safe.
void DeletedOnInterrupt(const char* newfilename);

}  // namespace lumfix::transcript
