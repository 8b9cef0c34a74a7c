// Coding optimiser (AUTO, AUTO DEEP): encodes the new file once per block type
// 1 to 4 (with DEEP, each with VARY -1, 0 and +1: twelve passes), each pass
// into an anonymous temporary file of its own, keeps the shortest block stream
// and appends it to the patch file.
//
// Before each pass it sets MinBlock1 = 3 + v and MinBlock3 = 10 + v, whatever
// VARY said, empties the match cache, and prints the pass line. A pass replaces
// the kept result only when its size is strictly smaller, so of equal sizes
// the earlier pass stays. After every pass it stops early when the kept result
// carries BlockData.identical (set by the type-1 encoder when it wrote no data
// block; BlockDataB keeps the flag of the last type-1 pass, it is not reset).
//
// Reads and changes BlockDataA (the kept result; its stream ends up behind the
// placeholder entry header in `patchfile`) and BlockDataB (the current pass).
// At most two temporary files are open at a time; they are created where TMPDIR
// says and are gone when closed or when the process ends. Failures end the run
// with the delete flag: "Cannot open temporary file.", "Error while reading
// temporary file", "Error while writing %s\n". The copy into the patch file
// goes through the working buffer.
#pragma once

#include <cstdint>
#include <cstdio>

namespace lumdelta {

// Runs the passes and appends the kept stream to `patchfile`. Returns the block
// type of the kept result (BlockDataA.mode).
uint32_t Optimise(bool deep, bool verbose, FILE* patchfile);

}  // namespace lumdelta
