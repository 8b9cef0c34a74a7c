// lumdelta's program-wide state: what the driver sets up before any encoding
// and what stays unchanged while encoders run, possibly several side by side
// (file images and sizes, names, the options). What an encoding pass changes
// lives in its own record (pass.h).
//
// Ownership: the driver allocates the file images and opens the files;
// its cleanup releases and closes everything that is set. Every file image is
// one byte longer than its file and that byte is 0, so a two-byte key taken at
// the last position of an image reads no byte outside the allocation.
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

// The thresholds the command line asks for (3 + VARY and 10 + VARY); each
// pass starts from them or from the optimiser's own.
extern int32_t MinBlock1;
extern int32_t MinBlock3;
extern bool verbosemode;  // VERBOSE
extern bool verbosefull;  // VERBOSE with a fixed coding: one line per block

extern BlockData BlockDataA;  // the result written into the entry

}  // namespace lumdelta
