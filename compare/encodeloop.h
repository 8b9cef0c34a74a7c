// The encoding loop that every block encoder runs: it walks the new file from
// its first byte to its last, asks the coding's match finder at each position,
// and writes a match block (the finder's length L and source position P) or
// extends a data run until the finder reports a match, the new file ends, or
// the run reaches the coding's longest data block.
//
// A coding is a type with static members:
//   Find(pass)                  the finder: &pass.BestBlock or null
//   WriteMatch(pass, record, out, L, P)  length field and position code,
//                               relative to pass.relativstart; adds their bytes
//                               to record.size; a position it cannot code
//                               stops the pass with an internal error
//   WriteDataLength(record, out, n)  the data block's length field
//   MaxDataRun                  longest data block
//
// The loop owns the pass's newix and relativstart (pass.h): both start at 0; a
// match block moves relativstart to P + L after it is written, data blocks
// leave it alone. The question the finder is asked again after a data run
// ends on a match is answered from the match cache. record.blocks starts at 0
// and counts the blocks; record.size must be preset by the caller and grows by
// every byte written. Literal bytes go out in one write straight from
// newfilemem. A pass that fails or is cancelled stops after its current block.
//
// Progress: before every question, unless verbosefull, "\r%3ld%%" is printed
// whenever the integer percentage 100 * position / newfilelength changes (the
// first question always prints); the position where it next changes is kept,
// so a question costs one comparison. With verbosefull every block is listed
// instead, just before its bytes are written. Output goes through the pass
// (PassPrint).
//
// Writes are not checked one by one; a failed write stays in the stream's error
// indicator for the caller to find. Needs no memory of its own.
#pragma once

#include <cstdint>
#include <cstdio>

#include "match.h"
#include "pass.h"
#include "state.h"

namespace lumdelta {

// Progress display and verbose lines, shared by all codings.
void ShowProgress(Pass& pass, int32_t position);
void ListMatch(Pass& pass, int32_t start, int32_t length, int32_t position);
void ListData(Pass& pass, int32_t start, int32_t length);

template <typename Coding>
void EncodeBlocks(Pass& pass, BlockData& record, FILE* out) {
  const Run& run = *pass.run;
  pass.newix = 0;
  pass.relativstart = 0;
  pass.shown = 200;  // no percentage takes this value
  record.blocks = 0;
  while (pass.newix < run.newfilelength && !pass.Stopped()) {
    const int32_t start = pass.newix;
    ShowProgress(pass, start);
    if (const MatchInfo* match = Coding::Find(pass)) {
      const int32_t length = match->length;
      const int32_t position = match->position;
      pass.newix = start + length;
      if (run.verbosefull) ListMatch(pass, start, length, position);
      Coding::WriteMatch(pass, record, out, length, position);
      pass.relativstart = position + length;
    } else {
      // The byte at start has no match. The finder is never asked at
      // newfilelength or beyond.
      int32_t n = 1;
      while (start + n < run.newfilelength && n < Coding::MaxDataRun) {
        pass.newix = start + n;
        ShowProgress(pass, pass.newix);
        if (Coding::Find(pass) != nullptr) break;
        n++;
      }
      if (run.verbosefull) ListData(pass, start, n);
      Coding::WriteDataLength(record, out, n);
      fwrite(run.newfilemem + start, 1, size_t(n), out);
      record.size += n;
      pass.newix = start + n;
    }
    record.blocks++;
  }
}

}  // namespace lumdelta
