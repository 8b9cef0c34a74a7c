// What a pass's finders keep from one question to the next, so that a window
// that moves a little between questions costs only what moved. Each pass owns
// its own (pass.h); the finders that fill and read them are named with each.
// None of them changes an answer: a cache that cannot be had (memory is
// short) only makes the finder take its plain way.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace lumdelta {

struct ListHead;

// List walks over the type-3 window (lists.h, FirstAtOrAfter): per list, its
// first node at or beyond the last window start asked for.
struct ListResume {
  struct Point {
    uint32_t ref;
    int32_t from;
  };
  Point* points = nullptr;          // one per head, zero-filled: "none yet"
  const ListHead* heads = nullptr;  // the head table they belong to
  ListResume() = default;
  ListResume(const ListResume&) = delete;
  ListResume& operator=(const ListResume&) = delete;
  ~ListResume() { free(points); }
};

// The quick-mode window (findquick.h): a bit per hashed q-gram that begins
// in it, and a bit per hashed pair of bytes in it (from its first position to
// the end of the q-gram at its last), built once data runs have passed over
// many positions with the window where it is (`scanned`). The two tables,
// 2 KB each, are allocated at their first use (only quick mode has them).
struct QuickWindow {
  static constexpr int SlotBits = 14;
  static constexpr size_t TableWords = (size_t(1) << SlotBits) / 64;
  int64_t from = -1, to = -1;  // positions whose q-grams are in `bits`
  int32_t q = 0;
  int64_t scanned = 0;
  int64_t pairsfrom = -1, pairsto = -1;
  uint64_t* bits = nullptr;  // TableWords words, then the pairs' TableWords
  QuickWindow() = default;
  QuickWindow(const QuickWindow&) = delete;
  QuickWindow& operator=(const QuickWindow&) = delete;
  ~QuickWindow() { free(bits); }
  // For other sources: the tables hold nothing.
  void Forget() { from = to = pairsfrom = pairsto = -1; }
};

// The old file around the type-3 window (regionsearch.h): its positions
// chained by a hash of their first `key` bytes, newest first, except those
// whose `key` bytes are one byte value over and over, which are kept as runs
// instead (a stretch of one byte value of at least `key` bytes: its positions
// from `start` to `end - key`), listed newest first by byte value, and by
// their byte value with the byte behind them. Positions around the window are
// chained, so that a window that moves inside them costs nothing and one that
// moves on costs the positions it passes (the oldest are forgotten); one that
// moves below them has them chained anew. Sized by the old file, at most
// about 9.5 MB.
struct WindowRegion {
  struct Run {
    int64_t prev;       // id of the run of the same byte value before it, or -1
    int64_t prevafter;  // id of the one before with the same byte value and byte behind (hashed), or -1
    int32_t start;      // first position whose `key` bytes are the run's byte (or where chaining began)
    int32_t end;        // the first position behind the run: another byte value, or the old file's end
  };
  static constexpr int AfterBits = 14;
  const unsigned char* old = nullptr;  // the image they were built over
  int32_t key = 0;                     // bytes hashed (0: nothing built)
  int64_t from = 0, to = 0;            // positions chained or in runs: [from, to)
  int32_t* head = nullptr;             // per hash (2^hashbits of them): the last position chained, or -1
  int32_t* prev = nullptr;             // per position p, at p modulo `ring`: the one before of the same hash
  int64_t ring = 0;                    // positions `prev` holds: 2^(hashbits - 1)
  int hashbits = 0;
  Run* runs = nullptr;                 // run id r at r modulo `runring`
  int64_t runring = 0;                 // a power of two
  int64_t runcount = 0;                // runs recorded: the next id
  int64_t runsince = 0;                // the first id recorded since the chains were last built anew
  // The id of the last run, or -1: per byte value, then per hash of the byte
  // value and the byte behind (for runs that have one behind them).
  int64_t* runhead = nullptr;
  // The new file's bytes from `newfrom` to `newto` are all one byte value:
  // the last run of the new file measured, so that questions inside it do
  // not measure it again.
  const unsigned char* fresh = nullptr;  // the new file's image they lie in
  int64_t newfrom = -1, newto = -1;
  // What the last question's walk cost (regionsearch.h); what the walks that
  // passed the tuning's limit cost together, this pass; and whether the pass
  // tried to build the sources' late index (Sources::lateindex).
  int64_t spent = 0;
  int64_t longwork = 0;
  bool lateindextried = false;
  WindowRegion() = default;
  WindowRegion(const WindowRegion&) = delete;
  WindowRegion& operator=(const WindowRegion&) = delete;
  ~WindowRegion() {
    free(head);
    free(prev);
    free(runs);
    free(runhead);
  }
};

// The compact index's common prefixes of neighbouring suffixes beyond what
// its bytes hold, as far as they have been measured (index.h, LcpUpTo), so
// that a long prefix asked for again and again is measured once: a table by
// rank, each entry exact or a lower bound. 64 KB, allocated at its first use
// (only the compact index uses it).
struct LongLcps {
  struct Known {
    int64_t rank;
    int32_t length;
    bool exact;  // else at least `length`
  };
  static constexpr int64_t Slots = 4096;
  Known* slots = nullptr;
  LongLcps() = default;
  LongLcps(const LongLcps&) = delete;
  LongLcps& operator=(const LongLcps&) = delete;
  ~LongLcps() { free(slots); }
};

}  // namespace lumdelta
