// The encoding loop that every block encoder runs: it walks the new file from
// its first byte to its last, asks the coding's match finder at each position,
// and writes a match block (the finder's length L and source position P) or
// extends a data run until the finder reports a match, the new file ends, or
// the run reaches the coding's longest data block. The blocks' bytes are the
// coding's (common/fields.h states them all).
//
// A coding is a type with static members:
//   Find(sources, pass)         the finder: &pass.best or null
//   WriteMatch(pass, stream, out, L, P)  length field and position code,
//                               relative to pass.relativebase; adds their bytes
//                               to stream.size; a position it cannot code
//                               stops the pass with an internal error
//   WriteDataLength(stream, out, n)  the data block's length field
//   MaxDataRun                  longest data block
//   NoMatchBefore(sources, pass, from, to)  optional: the first position of
//                               [from, to) where Find may accept a match, Find
//                               answering "no match" at each one before it
//                               (`to` when none). The loop never asks it past
//                               a position whose answer is cached, nor in the
//                               checking build (LUM_CHECK_SEARCH).
//
// The loop owns the pass's newposition and relativebase (pass.h): both start
// at 0; a match block moves the relative base to P + L after it is written,
// data blocks leave it alone. The question the finder is asked again after a
// data run ends on a match is answered from the match cache. stream.blocks
// starts at 0 and counts the blocks; stream.size must be preset by the caller
// and grows by every byte written. Literal bytes go out in one write straight
// from the new file's image. A pass that fails or is cancelled stops after
// its current block.
//
// Progress: before every question, unless the pass lists its blocks, the
// figure 100 * position / new length is shown whenever its integer value
// changes (the first question always shows it; ShowProgress, pass.h); the
// position where it next changes is kept, so a question costs one comparison. A pass that lists its
// blocks shows each block instead, just before its bytes are written. Both go
// through the transcript (transcript.h).
//
// Writes are not checked one by one; a failed write stays in the stream's error
// indicator for the caller to find. Needs no memory of its own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "match.h"
#include "pass.h"
#include "sources.h"
#include "transcript.h"

namespace lumdelta {

// What a pass made: an entry's block stream and what its header needs.
struct EncodedStream {
  // Bytes of the entry behind its patchsize field: 20 for the rest of the
  // entry header, plus the block stream. 64-bit, so that a stream that would
  // push the patch file past the format's limit is seen instead of wrapping.
  int64_t size = 0;
  int32_t blocks = 0;
  uint32_t type = 0;         // its block type
  int32_t vary = 0;          // an optimiser pass's VARY
  FILE* file = nullptr;      // an optimiser pass's temporary file
  bool onlycopies = false;   // type 1: the stream holds no data block
};

template <typename Coding, typename = void>
struct PassesOverNoMatch : std::false_type {};
template <typename Coding>
struct PassesOverNoMatch<Coding, std::void_t<decltype(&Coding::NoMatchBefore)>> : std::true_type {};

template <typename Coding>
void EncodeBlocks(const Sources& sources, Pass& pass, EncodedStream& stream, FILE* out) {
  const Image& fresh = sources.newfile;
  const bool listblocks = pass.out->listblocks;
  pass.newposition = 0;
  pass.relativebase = 0;
  pass.shown = 200;  // no figure takes this value
  stream.blocks = 0;
  while (pass.newposition < fresh.length && !pass.Stopped()) {
    const int32_t start = pass.newposition;
    if (!listblocks) ShowProgress(pass, fresh.length, start);
    if (const MatchInfo* match = Coding::Find(sources, pass)) {
      const int32_t length = match->length;
      const int32_t position = match->position;
      pass.newposition = start + length;
      if (listblocks) transcript::ListMatchBlock(pass, sources.oldfile.length, start, length, position);
      Coding::WriteMatch(pass, stream, out, length, position);
      pass.relativebase = position + length;
    } else {
      // The byte at start has no match. The finder is never asked at the new
      // file's length or beyond.
      int32_t n = 1;
      while (start + n < fresh.length && n < Coding::MaxDataRun) {
#ifndef LUM_CHECK_SEARCH
        // The checking build asks at every position, so that every "no
        // match" is checked.
        if constexpr (PassesOverNoMatch<Coding>::value) {
          const int32_t end = int32_t(std::min<int64_t>(fresh.length, int64_t(start) + Coding::MaxDataRun));
          // A position whose answer is cached is asked.
          const int32_t cached = pass.cache.newposition;
          const int32_t to = cached >= start + n && cached < end ? cached : end;
          const int32_t until = Coding::NoMatchBefore(sources, pass, start + n, to);
          if (until > start + n) {
            if (!listblocks) ShowProgressBetween(pass, fresh.length, start + n, until);
            n = until - start;
            if (until == end) break;
          }
        }
#endif
        pass.newposition = start + n;
        if (!listblocks) ShowProgress(pass, fresh.length, pass.newposition);
        if (Coding::Find(sources, pass) != nullptr) break;
        n++;
      }
      if (listblocks) transcript::ListDataBlock(pass, start, n);
      Coding::WriteDataLength(stream, out, n);
      fwrite(fresh.bytes + start, 1, size_t(n), out);
      stream.size += n;
      pass.newposition = start + n;
    }
    stream.blocks++;
  }
}

}  // namespace lumdelta
