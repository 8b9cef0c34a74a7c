// The encoding loop that every block encoder runs: it walks the new file from
// its first byte to its last, asks the coding's match finder at each position,
// and writes a match block (the finder's length L and source position P) or
// extends a data run until the finder reports a match, the new file ends, or
// the run reaches the coding's longest data block.
//
// A coding is a type with static members:
//   Find()                      the finder: &BestBlock or null
//   WriteMatch(record, out, L, P)  length field and position code, relative to
//                               relativstart; adds their bytes to record.size
//   WriteDataLength(record, out, n)  the data block's length field
//   MaxDataRun                  longest data block
//
// The loop owns newix and relativstart: both start at 0; a match block moves
// relativstart to P + L after it is written, data blocks leave it alone. The
// question the finder is asked again after a data run ends on a match is
// answered from the match cache. record.blocks starts at 0 and counts the
// blocks; record.size must be preset by the caller and grows by every byte
// written. Literal bytes go out in one write straight from newfilemem.
//
// Progress: before every question, unless verbosefull, "\r%3ld%%" is printed
// whenever the integer percentage 100 * position / newfilelength changes (the
// first question always prints). With verbosefull every block is listed
// instead, just before its bytes are written.
//
// Writes are not checked one by one; a failed write stays in the stream's error
// indicator for the caller to find. Needs no memory of its own.
#pragma once

#include <cstdint>
#include <cstdio>

#include "lumdelta.h"
#include "match.h"

namespace lumdelta {

// Progress display and verbose lines, shared by all codings.
void ShowProgress(int32_t position, int32_t& shown);
void ListMatch(int32_t start, int32_t length, int32_t position);
void ListData(int32_t start, int32_t length);

template <typename Coding>
void EncodeBlocks(BlockData& record, FILE* out) {
  newix = 0;
  relativstart = 0;
  record.blocks = 0;
  int32_t shown = 200;  // no percentage takes this value
  while (newix < newfilelength) {
    const int32_t start = newix;
    ShowProgress(start, shown);
    if (const MatchInfo* match = Coding::Find()) {
      const int32_t length = match->length;
      const int32_t position = match->position;
      newix = start + length;
      if (verbosefull) ListMatch(start, length, position);
      Coding::WriteMatch(record, out, length, position);
      relativstart = position + length;
    } else {
      // The byte at start has no match. The finder is never asked at
      // newfilelength or beyond.
      int32_t n = 1;
      while (start + n < newfilelength && n < Coding::MaxDataRun) {
        newix = start + n;
        ShowProgress(newix, shown);
        if (Coding::Find() != nullptr) break;
        n++;
      }
      if (verbosefull) ListData(start, n);
      Coding::WriteDataLength(record, out, n);
      fwrite(newfilemem + start, 1, size_t(n), out);
      record.size += n;
      newix = start + n;
    }
    record.blocks++;
  }
}

}  // namespace lumdelta
