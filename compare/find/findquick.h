// The quick-mode match finder, FindQuick: the finder of the default coding.
//
// Window: old-file positions p with relativebase <= p < min(relativebase +
// 254, old length - minlength - 3), so every match it reports is coded with a
// one-byte near offset. The window is scanned without lists; candidates are the
// positions whose byte equals the new file's at newposition, measured from
// there against the old and new file up to 0xffffff bytes. Candidates shorter
// than 3 bytes are ignored; a candidate replaces the best only when strictly
// longer, so the earliest of the longest wins, and the scan ends once the best
// is as long as any later candidate could be.
//
// Acceptance: length >= minlength - 3, or minlength - 4 for lengths up to 126
// (with the default minlength of 10: 6 bytes are accepted, 5 are not).
//
// Every accepted match is at least minlength - 4 bytes long, so a pass keeps
// a table of the q-grams (q = that length, at most 8) that begin in its window
// (caches.h, QuickWindow), rebuilt when the window moves; a position whose
// next q bytes are not in it is answered "no match" without a scan, which is
// what the scan would answer. Once data runs have passed over many positions
// with one window, a table of the pairs of bytes in its q-grams lets them
// pass q - 1 positions at a time where the window has no such pair.
//
// Reads the sources' old and new file; changes the pass's `best`, its tables
// and, on a match, its cache (match.h). Needs 4 KB for its tables, without
// which it scans the window at every position; never fails.
#pragma once

#include "match.h"
#include "pass.h"
#include "sources.h"

namespace lumdelta {

const MatchInfo* FindQuick(const Sources& sources, Pass& pass);

// The first position of [from, to) at which FindQuick, asked at every
// position from `from` on with the pass as it is, may accept a match: it
// answers "no match" at every position before it. So a data run passes over
// them at once (encodeloop.h says when the loop asks).
int32_t QuickNoMatchBefore(const Sources& sources, Pass& pass, int32_t from, int32_t to);

// The plain scan of the window, without the table: the reference the table is
// checked against. The best candidate (true, with *best) or none.
bool ScanQuickWindow(const Sources& sources, const Pass& pass, MatchInfo* best);

}  // namespace lumdelta
