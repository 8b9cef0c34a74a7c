// lumfix: the patch program. Picks the entry of a patch file whose recorded old
// file matches the given old file, rebuilds the new file from its block stream
// (decode.h), verifies it by checksum, and with RECURSIVE feeds each result back
// in as the next old file until no entry matches.
//
// State is per process, as plain variables that the driver, the decoder and the
// cleanup share. ResetLumFix() returns it to the start state so that tests can
// run the program several times in one process.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "files.h"

namespace lumfix {

extern FILE* oldfile;     // current old file: the named one, later the temporary file
extern FILE* patchfile;   // opened once, read only
extern FILE* newfile;     // written while decoding, then reopened for reading
extern FILE* tmpfile1;    // RECURSIVE: temporary file being filled
extern const char* newfilename;
extern const char* patchfilename;
extern const char* oldfilelabel;  // old file's name, or "temporary file"
// The new file this run opened for writing: the only file the cleanup ever
// removes, and only when it is a regular file.
extern lum::FileIdentity newfileid;
extern struct stat* statmem;
extern unsigned char* blockmarkbuffer;
extern bool NoVersion;

// Values of the current pass that the decoder reads.
extern int64_t oldfilelength;
extern int64_t patchfilelength;
extern uint32_t patchsize;
extern uint32_t type;
extern uint32_t blocks;
extern uint32_t relativstart;

// Runs the whole program and ends the process through CloseAndExit (or through
// EndProcess for the help); never returns.
[[noreturn]] void LumFix(int argc, char** argv);

// The only way out after start-up. Holds interruptions back, prints the
// message (nullptr: none; "": an empty line), closes the files, frees memory,
// and with a message removes the new file if this run opened it for writing
// (status 15; through a link, the file at its target); without one, status 0.
// SIGINT, SIGTERM and SIGHUP end a run the same way, from a handler, with the
// message "Interrupted.".
[[noreturn]] void CloseAndExit(const char* message);

void ResetLumFix();

}  // namespace lumfix
