// The patch file's headers: creating a new patch file, validating an existing
// one, the placeholder and the completed entry header, the final check, the
// listing, and putting an existing patch file back as it was. This is the only
// module that writes the patch file header or an entry header; block streams
// come from the encoders.
//
// Every function works on the program-wide `patchfile` stream and ends the run
// through CloseAndExit with the message and status of the failure; none
// returns an error. Checksums go through the working buffer, which must be
// allocated. A patch file's layout: 12-byte header (magic "LDX2", total
// checksum of offsets 8 .. end, entry count), then entries of a 24-byte header
// (patchsize, filesize, CRCold, CRCnew, type, blocks) and a block stream; the
// next entry starts at entry + 4 + patchsize.
#pragma once

#include <cstdint>
#include <cstdio>

namespace lumdelta {

// Checksum of `file` from its current position to its end; the position is
// kept. A short read ends the run: "Error while reading.", 15, delete flag.
uint32_t Checksum(FILE* file);

// New patch file: " Creating patchfile", then the header with checksum 0 and
// count 1. The patch file is open for appending.
void CreatePatchHeader();

// Existing patch file (patchfilelength > 0): checksums the old file into
// *oldcrc, checks the magic, the total checksum and the entry chain, and
// refuses an old file that already has an entry (status 5). Changes nothing in
// the file. Returns the entry count found.
uint32_t ValidatePatchFile(uint32_t* oldcrc);

// Writes the six fields of the entry header at the end of the patch file:
// filesize final, the rest 0 until CompleteHeaders.
void WritePlaceholder();

// Closes the patch file and reopens it for update ("r+b"), checking that the
// name still leads to the file open as `fd`. A write that failed
// while appending comes to light here, as a failure to close.
void ReopenPatchFile(int fd);

// Writes the entry count, the completed entry header at `entrystart`, and
// the checksums of the old file (unless already known) and the new file.
void CompleteHeaders(uint32_t entrycount, int64_t entrystart, uint32_t oldcrc, uint32_t type);

// Checks the magic, stores the total checksum and returns the entry count read
// back from the file.
uint32_t FinalCheck();

// Lists every entry of the patch file.
void ListEntries(uint32_t entrycount);

// Puts an existing patch file back as the run found it, through the descriptor
// `fd` (the patch file stream must be closed; its append mode is cleared): cuts it to `length` bytes and writes back the 8 bytes of `header` at
// offset 4 (total checksum and entry count). True on success.
bool RestorePatchFile(int fd, int64_t length, const unsigned char header[8]);

}  // namespace lumdelta
