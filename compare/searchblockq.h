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
// Reads the file images, newix, relativstart, MinBlock3 and the cache (match.h);
// changes BestBlock and, on a match, the cache. Needs no memory; never fails.
#pragma once

#include "match.h"

namespace lumdelta {

const MatchInfo* SearchBlockQ();

}  // namespace lumdelta
