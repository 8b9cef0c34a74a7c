// lumdelta: the compare program. Compares an old file with a new file and
// appends one entry, the new file as a stream of match and data blocks, to a
// patch file that it creates or extends.
//
// This header holds the program-wide state that the driver sets up and the
// lists, finders and encoders read (file images, names, thresholds, the cursor
// newix and the relative base), and the one way out of the program.
//
// Ownership: the driver allocates the file images and opens the files;
// CloseAndExit releases and closes everything that is set. Every file image is
// one byte longer than its file and that byte is 0, so a two-byte key taken at
// the last position of an image reads no byte outside the allocation.
//
// ResetLumDelta() returns all state to the start state, so tests can run the
// driver, or single finders and encoders, several times in one process.
#pragma once

#include <cstdint>
#include <cstdio>

namespace lumdelta {

// An encoder's result. `size` counts the bytes of the entry behind its
// patchsize field: 20 for the rest of the entry header, plus the block stream.
// It is 64-bit so that a stream that would push the patch file past the
// format's limit is detected instead of wrapping.
struct BlockData {
  int64_t size;
  int32_t blocks;
  uint32_t mode;       // block type of an optimiser pass
  FILE* file;          // an optimiser pass's temporary file
  int32_t vary;        // an optimiser pass's VARY value
  uint32_t identical;  // 1 when the type-1 encoder wrote no data block
};

extern FILE* oldfile;
extern FILE* newfile;
extern FILE* patchfile;

extern unsigned char* oldfilemem;
extern unsigned char* newfilemem;
extern unsigned char* patchfilemem;  // null when the patch file is new
extern int32_t oldfilelength;
extern int32_t newfilelength;
extern int32_t patchfilelength;  // as the run found it; 0 for a new patch file

extern const char* oldfilename;
extern const char* newfilename;
extern const char* patchfilename;

extern int32_t MinBlock1;  // 3 + VARY: threshold base of the full match finder
extern int32_t MinBlock3;  // 10 + VARY: threshold base of the windowed finders
extern bool verbosemode;   // VERBOSE
extern bool verbosefull;   // VERBOSE with a fixed coding: one line per block

// The encoder's cursor and the relative base (source position just past the
// last match block's bytes). Only encoders write them; finders read them.
extern int32_t newix;
extern int32_t relativstart;

extern BlockData BlockDataA;  // the result written into the entry
extern BlockData BlockDataB;  // the optimiser's current pass

// Runs the whole program and ends through CloseAndExit (or EndProcess for the
// help); never returns.
[[noreturn]] void LumDelta(int argc, char** argv);

// The one way out after start-up. Holds interruptions back, releases every
// allocation, prints the message (when not null) and a line end, closes the
// files, and then:
// - when the run fails after it began to append to a patch file that already
//   held entries, writes back its header and cuts it back, so it is byte for
//   byte as the run found it (less the bytes of an interrupted run that it
//   had cut off);
// - with `deleteflag`, removes a patch file that held no data when the run
//   began, but only while its name (through links) still leads to that
//   regular file.
// The patch file stays locked until this is done. Ends with `status`.
//
// SIGINT, SIGTERM and SIGHUP do the same, from a handler, with the message
// "Interrupted." and status 15.
[[noreturn]] void CloseAndExit(const char* message, int status, bool deleteflag);

// Flushes standard output; when it can no longer be written (a pipe closed by
// its reader) the run ends as after a failed write: status 15, the patch file
// put back or removed.
void CheckOutput();

// Internal consistency failure `number` (1..9): the report, status 15, delete flag.
[[noreturn]] void InternalError(int number);

void ResetLumDelta();

}  // namespace lumdelta
