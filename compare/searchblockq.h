// Quick-mode match finder, SearchBlockQ: the match finder of the default coding.
//
// Window: old-file positions p with relativstart <= p < min(relativstart + 254,
// oldfilelength - MinBlock3 - 3), so every match it reports is coded with a
// one-byte near offset. The window is scanned without lists; candidates are the
// positions whose byte equals new[newix], measured from there against the old
// and new file up to 0xffffff bytes. Candidates shorter than 3 bytes are
// ignored; a candidate replaces the best only when strictly longer, so the
// earliest of the longest wins, and the scan ends once the best reaches
// 0xffffff bytes.
//
// Acceptance: length >= MinBlock3 - 3, or MinBlock3 - 4 for lengths up to 126
// (with the default MinBlock3 of 10: 6 bytes are accepted, 5 are not).
//
// Every accepted match is at least MinBlock3 - 4 bytes long, so a pass keeps a
// table of the q-grams (q = that length, at most 8) that begin in its window,
// rebuilt when the window moves; a position whose next q bytes are not in it
// is answered "no match" without a scan, which is what the scan would answer.
//
// Reads the file images and the pass's newix, relativstart, MinBlock3 and
// cache (match.h, pass.h); changes the pass's BestBlock, its table and, on a
// match, its cache. Needs no memory; never fails.
#pragma once

#include "match.h"

namespace lumdelta {

struct Pass;

const MatchInfo* SearchBlockQ(Pass& pass);

// The plain scan of the window, without the table: the reference the table is
// checked against. The best candidate (true, with *best) or none.
bool ScanWindowQ(const Pass& pass, MatchInfo* best);

}  // namespace lumdelta
