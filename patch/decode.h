// Block decoder of lumfix: rebuilds the new file from the selected entry's
// block stream.
//
// Reads: patchfile positioned at the block stream; oldfile at any position;
// newfile open for writing and empty; oldfilelength and patchfilelength as
// measured at the start of the pass; patchsize, type (1..4) and blocks of the
// entry; relativstart 0; the working buffer. Writes all `blocks` blocks' bytes
// to newfile in order. Copies go through the working buffer, so a block needs no
// memory of its own.
//
// Fails through CloseAndExit with a message: a field or literal that lies beyond
// the end of the patch file ("Error while reading %s"), a position out of range,
// a failed seek, a short read of a source or a short write; and a stream whose
// output would pass the format's limit of 2^31 - 1 bytes. The work of a call is
// thus bounded by the patch file's size and that limit.
#pragma once

#include <cstdint>

#include "format.h"

namespace lumfix {

// Largest new file a block stream may produce; tests lower it.
constexpr uint64_t DefaultNewFileLimit = uint64_t(lum::MaxFileLength);
extern uint64_t newfilelimit;

void DecodeBlocks();

}  // namespace lumfix
