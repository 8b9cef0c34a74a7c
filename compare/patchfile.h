// The patch file's headers: creating a new patch file, validating an existing
// one, the placeholder and the completed entry header, the final check, the
// listing, and putting an existing patch file back as it was. This is the only
// module that writes the patch file header or an entry header; block streams
// come from the encoders.
//
// Every function works on the run's `patchfile` stream (run.h). A function
// that can fail returns false (or null) with the failure recorded (messages.h);
// the driver ends the run. What it prints is the transcript's (transcript.h).
// Checksums go through the working buffer, which must be allocated. The
// layout of a patch file is in common/format.h, its entry chain is read
// through common/entrychain.h.
#pragma once

#include <cstdint>
#include <cstdio>

namespace lumdelta {

struct Run;

// New patch file: " Creating patchfile", then the header of a patch file
// without entries (checksum 0, count 0; magic "LDX3" for a compact entry,
// else "LDX2"), so that the file is a valid patch
// file and its unfinished entry a recognisable tail until FinalCheck writes
// the real count. The patch file is open for appending.
bool CreatePatchHeader(Run& run);

// Existing patch file (its image is not empty, and may end in front of an
// interrupted run's bytes): checksums the old file into *oldcrc, checks the
// magic, the total checksum of offsets 8 to the image's end (read from the
// file) and the entry chain (read from the image), and refuses an old file
// that already has an entry (AlreadyHasEntry). Changes nothing in the file.
// Sets *entrycount to the entry count found.
bool ValidatePatchFile(Run& run, uint32_t* oldcrc, uint32_t* entrycount);

// Cuts the `tail` bytes that an interrupted run left behind the entry chain
// off the patch file (through `fd`), saying so.
bool CutInterruptedTail(Run& run, int fd, int32_t tail);

// Writes the six fields of the entry header at the end of the patch file:
// filesize final, the rest 0 until CompleteHeaders.
bool WritePlaceholder(Run& run);

// Ends the append: writes what is still buffered and syncs it (a write that
// failed while appending comes to light here, as a failure to close), takes
// the descriptor `fd` out of append mode and returns a new stream on it for
// updating in place (null on a failure). The caller keeps the append stream
// open.
FILE* ReopenPatchFile(Run& run, int fd);

// Writes the completed entry header at `entrystart` for the kept stream
// (run.kept), with the checksums of the old file (unless already known) and
// the new file. The patch file header is not touched: it still describes the
// file as it was.
bool CompleteHeaders(Run& run, int64_t entrystart, uint32_t oldcrc, uint32_t type);

// Checks the magic and computes the total checksum of the file with
// `entrycount` at offset 8 (and run.format's magic, where the file changes
// format). Syncs the new entry to the disk first, then
// writes checksum and count with one write and syncs again, so that an
// interruption at any moment leaves either the old patch file with a
// recognisable tail or the new one. Sets *countread to the entry count read
// back.
bool FinalCheck(Run& run, int fd, uint32_t entrycount, uint32_t* countread);

// Lists every entry of the patch file.
bool ListEntries(Run& run, uint32_t entrycount);

// Puts an existing patch file back as the run found it, through the
// descriptor `fd` (its append mode is cleared): writes back the 8 bytes of
// `header` at offset 4 (total checksum and entry count), then cuts it to
// `length` bytes; in this order, an interruption in between leaves the old
// header in front of a recognisable tail. True on success. Async-signal-safe.
bool RestorePatchFile(int fd, int64_t length, const unsigned char header[8]);

}  // namespace lumdelta
