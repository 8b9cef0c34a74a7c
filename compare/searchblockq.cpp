#include "searchblockq.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fields.h"
#include "pass.h"
#include "state.h"

namespace lumdelta {

namespace {

// The window: d = 0 .. NearMax3 - 1 from the relative base, all near offsets.
int64_t WindowEnd(const Pass& pass) {
  return std::min<int64_t>(int64_t(pass.relativstart) + lum::NearMax3,
                           int64_t(pass.run->oldfilelength) - pass.MinBlock3 - 3);
}

uint32_t GramSlot(const unsigned char* p, int32_t q) {
  uint64_t v = 0;
  for (int32_t k = 0; k < q; k++) v |= uint64_t(p[k]) << (8 * k);
  return uint32_t((v * 0x9E3779B97F4A7C15ull) >> 52);  // 12 bits: one of 4096
}

// Whether some window position begins with the pattern's first q bytes; false
// is certain, true may be wrong.
bool MayMatch(const Run& run, QuickWindow& w, int64_t from, int64_t to, int32_t q, const unsigned char* pattern) {
  if (w.from != from || w.to != to || w.q != q) {
    memset(w.bits, 0, sizeof w.bits);
    // The window ends at least MinBlock3 + 3 >= q bytes before the old file does.
    for (int64_t p = from; p < to; p++) {
      const uint32_t slot = GramSlot(run.oldfilemem + p, q);
      w.bits[slot >> 6] |= uint64_t(1) << (slot & 63);
    }
    w.from = from;
    w.to = to;
    w.q = q;
  }
  const uint32_t slot = GramSlot(pattern, q);
  return (w.bits[slot >> 6] >> (slot & 63)) & 1;
}

}  // namespace

bool ScanWindowQ(const Pass& pass, MatchInfo* found) {
  const Run& run = *pass.run;
  const int64_t windowend = WindowEnd(pass);
  MatchInfo best{0, 0, 0};
  const unsigned char first = run.newfilemem[pass.newix];
  const int64_t newleft = int64_t(run.newfilelength) - pass.newix;
  for (int64_t p = pass.relativstart; p < windowend; p++) {
    const void* hit = memchr(run.oldfilemem + p, first, size_t(windowend - p));
    if (hit == nullptr) break;
    p = static_cast<const unsigned char*>(hit) - run.oldfilemem;
    const int64_t limit = std::min<int64_t>({int64_t(run.oldfilelength) - p, newleft, MatchCap});
    if (limit < 3) continue;
    const int32_t length = MatchLength(run.oldfilemem + p, run.newfilemem + pass.newix, 1, int32_t(limit));
    if (length < 3 || length <= best.length) continue;
    best = MatchInfo{length, int32_t(p), 0};
    if (best.length == MatchCap) break;
  }
  if (best.length == 0) return false;
  *found = best;
  return true;
}

const MatchInfo* SearchBlockQ(Pass& pass) {
  const Run& run = *pass.run;
  if (pass.LastBlockix == pass.newix) {
    pass.BestBlock = pass.LastBlock;
  } else {
    // Nothing shorter than MinBlock3 - 4 bytes is accepted.
    const int32_t q = std::min(pass.MinBlock3 - 4, 8);
    const int64_t windowend = WindowEnd(pass);
    if (windowend <= pass.relativstart || int64_t(run.newfilelength) - pass.newix < q) return nullptr;
    if (!MayMatch(run, pass.quick, pass.relativstart, windowend, q, run.newfilemem + pass.newix)) {
#ifdef LUM_CHECK_SEARCH
      // The scan must find nothing that would be accepted either.
      MatchInfo scanned;
      if (ScanWindowQ(pass, &scanned) && scanned.length >= pass.MinBlock3 - (scanned.length < lum::ShortLengthMax ? 4 : 3)) {
        char report[200];
        snprintf(report, sizeof report,
                 "search check: newix %ld relativstart %ld quick mode MinBlock3 %ld: scan %ld at %ld, table none\n",
                 long(pass.newix), long(pass.relativstart), long(pass.MinBlock3), long(scanned.length),
                 long(scanned.position));
        pass.failurereport = report;
        pass.Fail(PassCheckDifference);
      }
#endif
      return nullptr;
    }
    MatchInfo found;
    if (!ScanWindowQ(pass, &found)) return nullptr;
    pass.BestBlock = found;
  }

  // One byte less is asked of short matches, whose length field is one byte;
  // the longest one-byte length itself is not counted as short.
  int64_t threshold = int64_t(pass.MinBlock3) - 3;
  if (pass.BestBlock.length < lum::ShortLengthMax) threshold--;
  if (pass.BestBlock.length < threshold) return nullptr;
  pass.LastBlock = pass.BestBlock;
  pass.LastBlockix = pass.newix;
  return &pass.BestBlock;
}

}  // namespace lumdelta
