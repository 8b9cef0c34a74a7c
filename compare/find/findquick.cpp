#include "findquick.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fields.h"
#include "messages.h"

namespace lumdelta {

namespace {

// The window's end: d = 0 .. NearMax3 - 1 from the relative base, all near offsets.
int64_t WindowEnd(const Sources& sources, const Pass& pass) {
  return std::min<int64_t>(int64_t(pass.relativebase) + lum::NearMax3,
                           int64_t(sources.oldfile.length) - pass.minlength - 3);
}

// Every accepted match is at least minlength - 4 bytes long (and at least
// 1): the table holds q-grams of that length, at most 8.
int32_t TableGram(const Pass& pass) { return std::max(1, std::min(pass.minlength - 4, 8)); }

// The slot of the q bytes at p (1 <= q <= 8; p has eight readable bytes), one
// of 16384: a window of 254 grams leaves about one position in 65 held
// wrongly, each a scan of the window.
uint32_t GramSlot(const unsigned char* p, int32_t q) {
  const uint64_t v = Load8(p) & (~uint64_t(0) >> (64 - 8 * q));
  return uint32_t((v * 0x9E3779B97F4A7C15ull) >> (64 - QuickWindow::SlotBits));
}

uint32_t PairSlot(const unsigned char* p) {
  const uint64_t v = (uint64_t(p[0]) << 8 | p[1]) + 0x10000;
  return uint32_t((v * 0x9E3779B97F4A7C15ull) >> (64 - QuickWindow::SlotBits));
}

// The window's table of q-grams, built anew when the window moved; null when
// the tables cannot be had (every position is then asked and scanned).
const uint64_t* WindowTable(const Image& old, QuickWindow& w, int64_t from, int64_t to, int32_t q) {
  if (w.bits == nullptr) {
    w.bits = static_cast<uint64_t*>(malloc(2 * QuickWindow::TableWords * sizeof(uint64_t)));
    if (w.bits == nullptr) return nullptr;
    w.Forget();
  }
  if (w.from != from || w.to != to || w.q != q) {
    memset(w.bits, 0, QuickWindow::TableWords * sizeof(uint64_t));
    // The window ends at least minlength + 3 >= q bytes before the old file does.
    for (int64_t p = from; p < to; p++) {
      const uint32_t slot = GramSlot(old.bytes + p, q);
      w.bits[slot >> 6] |= uint64_t(1) << (slot & 63);
    }
    w.from = from;
    w.to = to;
    w.q = q;
    w.scanned = 0;
  }
  return w.bits;
}

// Data runs pass over this many positions with the window where it is
// before its pairs are tabled: building the table costs about as much.
constexpr int64_t PairsAfter = 2048;

// The window's table of the pairs of bytes in its q-grams, built anew when
// the window moved.
const uint64_t* PairTable(const Image& old, QuickWindow& w, int64_t from, int64_t to, int32_t q) {
  const int64_t end = to + q - 1;  // the last pair is at end - 2
  uint64_t* pairs = w.bits + QuickWindow::TableWords;
  if (w.pairsfrom != from || w.pairsto != end) {
    memset(pairs, 0, QuickWindow::TableWords * sizeof(uint64_t));
    for (int64_t p = from; p + 1 < end; p++) {
      const uint32_t slot = PairSlot(old.bytes + p);
      pairs[slot >> 6] |= uint64_t(1) << (slot & 63);
    }
    w.pairsfrom = from;
    w.pairsto = end;
  }
  return pairs;
}

// Whether the table holds the q bytes at p: false is certain, true may be wrong.
bool Holds(const uint64_t* bits, const unsigned char* p, int32_t q) {
  const uint32_t slot = GramSlot(p, q);
  return (bits[slot >> 6] >> (slot & 63)) & 1;
}

}  // namespace

bool ScanQuickWindow(const Sources& sources, const Pass& pass, MatchInfo* found) {
  const Image& old = sources.oldfile;
  const Image& fresh = sources.newfile;
  const int64_t windowend = WindowEnd(sources, pass);
  MatchInfo best{0, 0, 0};
  const unsigned char first = fresh.bytes[pass.newposition];
  const int64_t newleft = int64_t(fresh.length) - pass.newposition;
  for (int64_t p = pass.relativebase; p < windowend; p++) {
    const void* hit = memchr(old.bytes + p, first, size_t(windowend - p));
    if (hit == nullptr) break;
    p = static_cast<const unsigned char*>(hit) - old.bytes;
    // The limit only falls as p rises: once the best reaches it, no later
    // candidate can be longer.
    const int64_t limit = std::min<int64_t>({int64_t(old.length) - p, newleft, MatchCap});
    if (best.length >= limit) break;
    if (limit < 3) continue;
    const int32_t length = MatchLength(old.bytes + p, fresh.bytes + pass.newposition, 1, int32_t(limit));
    if (length < 3 || length <= best.length) continue;
    best = MatchInfo{length, int32_t(p), 0};
  }
  if (best.length == 0) return false;
  *found = best;
  return true;
}

int32_t QuickNoMatchBefore(const Sources& sources, Pass& pass, int32_t from, int32_t to) {
  const int32_t q = TableGram(pass);
  const int64_t windowend = WindowEnd(sources, pass);
  if (windowend <= pass.relativebase) return to;
  // Positions with fewer than q bytes left are answered "no match" too.
  const int64_t last = std::min<int64_t>(to, int64_t(sources.newfile.length) - q + 1);
  const uint64_t* bits = WindowTable(sources.oldfile, pass.quick, pass.relativebase, windowend, q);
  if (bits == nullptr) return from;
  const unsigned char* text = sources.newfile.bytes;
  int64_t p = from;
  // Position by position at first; once data runs have passed over many
  // positions with the window where it is, mostly q - 1 at a time.
  QuickWindow& w = pass.quick;
  for (const int64_t end = std::min(last, from + std::max<int64_t>(0, PairsAfter - w.scanned)); p < end; p++)
    if (Holds(bits, text + p, q)) {
      w.scanned += p - from;
      return int32_t(p);
    }
  w.scanned += p - from;
  if (q >= 3 && p < last) {
    // A match of q bytes or more at any position of p .. p + q - 2 holds the
    // pair of bytes at p + q - 2 among the window's: where the window has no
    // such pair, all q - 1 of them are passed over at once.
    const uint64_t* pairs = PairTable(sources.oldfile, w, pass.relativebase, windowend, q);
    const int64_t stride = q - 1;
    while (p + stride <= last) {
      const uint32_t pair = PairSlot(text + p + stride - 1);
      if (!((pairs[pair >> 6] >> (pair & 63)) & 1)) {
        p += stride;
        continue;
      }
      for (const int64_t end = p + stride; p < end; p++)
        if (Holds(bits, text + p, q)) return int32_t(p);
    }
  }
  for (; p < last; p++)
    if (Holds(bits, text + p, q)) return int32_t(p);
  return to;
}

const MatchInfo* FindQuick(const Sources& sources, Pass& pass) {
  if (pass.cache.newposition == pass.newposition) {
    pass.best = pass.cache.match;
  } else {
    const int32_t q = TableGram(pass);
    const int64_t windowend = WindowEnd(sources, pass);
    if (windowend <= pass.relativebase || int64_t(sources.newfile.length) - pass.newposition < q) return nullptr;
    const uint64_t* bits = WindowTable(sources.oldfile, pass.quick, pass.relativebase, windowend, q);
    if (bits != nullptr && !Holds(bits, sources.newfile.bytes + pass.newposition, q)) {
#ifdef LUM_CHECK_SEARCH
      // The scan must find nothing that would be accepted either.
      MatchInfo scanned;
      if (ScanQuickWindow(sources, pass, &scanned) &&
          scanned.length >= pass.minlength - (scanned.length < lum::ShortLengthMax ? 4 : 3)) {
        char report[200];
        snprintf(report, sizeof report,
                 "search check: newposition %ld relativebase %ld quick mode minlength %ld: scan %ld at %ld, table "
                 "none\n",
                 long(pass.newposition), long(pass.relativebase), long(pass.minlength), long(scanned.length),
                 long(scanned.position));
        pass.checkreport = report;
        lum::Fail(pass.failure, message::SearchCheckFailed);
      }
#endif
      return nullptr;
    }
    MatchInfo found;
    if (!ScanQuickWindow(sources, pass, &found)) return nullptr;
    pass.best = found;
  }

  // One byte less is asked of short matches, whose length field is one byte;
  // the longest one-byte length itself is not counted as short.
  int64_t threshold = int64_t(pass.minlength) - 3;
  if (pass.best.length < lum::ShortLengthMax) threshold--;
  if (pass.best.length < threshold) return nullptr;
  pass.cache = MatchCache{pass.best, pass.newposition};
  return &pass.best;
}

}  // namespace lumdelta
