#include "findcompact.h"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <new>
#include <vector>

#include "compactformat.h"
#include "messages.h"
#include "sidebyside.h"
#include "transcript.h"

namespace lumdelta {

namespace {

namespace compact = lum::compact;

// Appends the steps to the streams. A step is held back until the next one
// is known, since its jump leads to the next copy; a step of literal bytes
// only joins the one before it, as does a copy that goes on where the one
// before it ended with no literal bytes between; a step that makes no byte is
// dropped.
// The old-file position starts at 0.
class StepWriter {
 public:
  StepWriter(const Sources& sources, CompactStreams& out)
      : old_(sources.oldfile), new_(sources.newfile), out_(out) {}

  // `copy` bytes of the new file from `newstart` on made from the old file's
  // bytes from `oldstart` on, then `literal` bytes as they are.
  void Add(int32_t newstart, int32_t copy, int32_t oldstart, int32_t literal) {
    if (copy == 0) {
      if (literal == 0) return;
      if (held_) {
        AppendLiterals(newstart, literal);
        literal_ += literal;
        return;
      }
      oldstart = 0;
    } else if (!held_ && oldstart != 0) {
      // The first copy reads from old position 0; one that starts elsewhere
      // needs a step before it to jump there: its first byte, as a literal.
      Add(newstart, 0, 0, 1);
      Add(newstart + 1, copy - 1, oldstart + 1, literal);
      return;
    }
    if (held_ && literal_ == 0 && oldstart == oldstart_ + copy_) {
      // The held copy goes on (two halves of the walk meet inside a copy).
      copy_ += copy;
      literal_ = literal;
      AppendDifferences(newstart, oldstart, copy);
      AppendLiterals(newstart + copy, literal);
      return;
    }
    if (held_) Release(int64_t(oldstart) - (int64_t(oldstart_) + copy_));
    held_ = true;
    newstart_ = newstart;
    copy_ = copy;
    oldstart_ = oldstart;
    literal_ = literal;
    AppendDifferences(newstart, oldstart, copy);
    AppendLiterals(newstart + copy, literal);
  }

  void Finish() {
    if (held_) Release(0);
    held_ = false;
  }

 private:
  void AppendDifferences(int32_t newstart, int32_t oldstart, int32_t copy) {
    out_.differences.resize(out_.differences.size() + size_t(copy));
    unsigned char* d = out_.differences.data() + out_.differences.size() - size_t(copy);
    const unsigned char* o = old_.bytes + oldstart;
    const unsigned char* n = new_.bytes + newstart;
    for (int32_t i = 0; i < copy; i++) d[i] = static_cast<unsigned char>(n[i] - o[i]);
  }

  void AppendLiterals(int32_t from, int32_t count) {
    out_.literals.insert(out_.literals.end(), new_.bytes + from, new_.bytes + from + count);
  }

  void Release(int64_t jump) {
    unsigned char bytes[compact::StepMaxBytes];
    int n = compact::PutVarint(bytes, uint64_t(copy_));
    n += compact::PutVarint(bytes + n, uint64_t(literal_));
    n += compact::PutVarint(bytes + n, compact::ZigZag(jump));
    out_.control.insert(out_.control.end(), bytes, bytes + n);
    out_.steps++;
    out_.list.push_back(CompactStep{newstart_, copy_, oldstart_, literal_});
    if (copy_ > 0) out_.copies.push_back(lum::exe::Copy{oldstart_, newstart_, copy_});
  }

  const Image& old_;
  const Image& new_;
  CompactStreams& out_;
  bool held_ = false;
  int32_t newstart_ = 0, copy_ = 0, oldstart_ = 0, literal_ = 0;
};

struct Seed {
  int32_t length;
  int32_t position;
};

// How the walk decides (measured on executables and text; see bench/compact.sh):
// a new alignment is taken where an exact match is longer than the bytes the
// current alignment agrees with over the same span by more than this,
constexpr int32_t SwitchMargin = 8;
// the index is not asked where the current alignment agrees with at least
// HoldAgreeing of the next HoldWindow bytes (a stretch where only pointers
// changed), and of two equally long matches beside the located rank the one
// that agrees with more of the next ChoiceWindow bytes is taken.
constexpr int32_t HoldWindow = 32;
constexpr int32_t HoldAgreeing = 28;
constexpr int32_t ChoiceWindow = 64;

// The longest exact match of the new file's bytes from `at` in the old file.
// Where the suffixes on both sides of the location share as many bytes with
// them, the one whose alignment agrees with more of the bytes that follow
// wins; then the one nearer `near` (an old position); then the lower one.
Seed LongestMatch(const SearchIndex& ix, const Image& old, const Image& fresh, int32_t at, int64_t near) {
  // `old` holds the bytes agreement is measured with (see WalkRange); the
  // index holds the old file's.
  const Located where = Locate(ix, fresh.bytes + at, fresh.length - at);
  const int32_t below = where.rank > 0 ? where.below : -1;
  const int32_t above = where.rank < ix.length ? where.at : -1;
  if (below <= 0 && above <= 0) return {0, 0};
  if (below > above) return {below, ix.sa[where.rank - 1]};
  if (above > below) return {above, ix.sa[where.rank]};
  const int32_t length = above;
  const int32_t span = int32_t(std::min<int64_t>(ChoiceWindow, fresh.length - at));
  int64_t best = -1, bestscore = -1, bestdistance = 0;
  for (int64_t r = where.rank - 1; r <= where.rank; r++) {
    const int64_t p = ix.sa[r];
    const int32_t limit = int32_t(std::min<int64_t>(span, old.length - p));
    int64_t score = 0;
    for (int32_t k = length; k < limit; k++) score += old.bytes[p + k] == fresh.bytes[at + k];
    const int64_t distance = p > near ? p - near : near - p;
    if (score > bestscore || (score == bestscore && (distance < bestdistance || (distance == bestdistance && p < best)))) {
      best = p;
      bestscore = score;
      bestdistance = distance;
    }
  }
  return {length, int32_t(best)};
}

// Which strings of Gram bytes the old file holds, one bit per hash of them
// (a byte of bits per old byte): a string whose bit is clear is nowhere in
// the old file, so no exact match of Gram bytes or more starts with it. The
// walk leaves the index unasked where the answer could not change a step
// (WalkRange); the bits only ever spare it questions.
class GramFilter {
 public:
  static constexpr int32_t Gram = SwitchMargin + 1;

  // False when memory is short.
  bool Build(const unsigned char* old, int32_t length) {
    int bits = 9;
    while (bits < 40 && (int64_t(1) << bits) < int64_t(length) * 8) bits++;
    shift_ = 64 - bits;
    try {
      words_.assign(size_t(1) << (bits - 6), 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    for (int32_t p = 0; p + Gram <= length; p++) {
      const uint64_t h = Hash(old + p);
      words_[h >> 6] |= uint64_t(1) << (h & 63);
    }
    return true;
  }

  // Whether the Gram bytes at p are surely nowhere in the old file.
  bool Absent(const unsigned char* p) const {
    const uint64_t h = Hash(p);
    return (words_[h >> 6] >> (h & 63) & 1) == 0;
  }

 private:
  uint64_t Hash(const unsigned char* p) const {
    uint64_t head;
    memcpy(&head, p, 8);
    uint64_t h = head * 0x9E3779B97F4A7C15ull ^ uint64_t(p[8]) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 29;
    return (h * 0xBF58476D1CE4E5B9ull) >> shift_;
  }

  std::vector<uint64_t> words_;
  int shift_ = 55;
};

}  // namespace

bool BuildCompactIndex(SearchIndex& ix, const Image& oldfile) {
  return BuildSearchIndex(ix, oldfile, Image{}, /*withpatch=*/false, IndexForm::Compact);
}

namespace {

// A step as the walk finds it, before the writer adds it.
struct Step {
  int32_t newstart, copy, oldstart, literal;
};

// What the walkers of one new file share: whether to stop, and the bytes
// walked so far (for the progress figure).
struct WalkShare {
  const std::atomic<bool>& cancel;
  int number, walks;  // this walk's share of the figure (CompactWalk)
  std::atomic<bool> failed{false};
  std::atomic<bool> checkfailed{false};  // a checking build's: the filter spared a question that mattered
  std::atomic<int64_t> walked{0};
  bool Stopped() const {
    return failed.load(std::memory_order_relaxed) || checkfailed.load(std::memory_order_relaxed) ||
           cancel.load(std::memory_order_relaxed);
  }
  // Shows the figure of `walked` bytes of a new file of `length`.
  void Show(Pass& pass, int32_t length, int64_t bytes) const {
    ShowProgress(pass, length, int32_t((int64_t(number) * length + bytes) / walks));
  }
};

// Walks the new file's bytes [begin, end) and appends their steps. The walk
// starts as at the file's start, with the alignment 0, whatever came before
// `begin`; what it finds depends on the files and the range alone.
// `progress`: the pass whose figure shows the bytes all walkers walked, or
// null. `old` holds the bytes that agreement is measured with: the old
// file's, or their prediction (FindCompactSteps); exact matches are the
// index's, over the old file.
void WalkRange(const SearchIndex& ix, const GramFilter& filter, const Image& old, const Image& fresh, int32_t begin,
               int32_t end, std::vector<Step>& steps, WalkShare& share, Pass* progress) {
  const int32_t oldlength = old.length;
  const unsigned char* o = old.bytes;
  const unsigned char* n = fresh.bytes;

  // Whether the old byte at new position i under `offset` exists and equals
  // the new one.
  auto agrees = [&](int64_t i, int64_t offset) {
    const int64_t j = i + offset;
    return j >= 0 && j < oldlength && o[j] == n[i];
  };

  int32_t scan = begin, len = 0, pos = 0;
  int32_t lastscan = begin, lastpos = std::min(begin, oldlength);
  int64_t lastoffset = int64_t(lastpos) - begin;
  int32_t reported = begin;  // walked bytes already added to share.walked
  while (scan < end) {
    if (share.Stopped()) return;
    if (progress != nullptr)
      share.Show(*progress, fresh.length, share.walked.load(std::memory_order_relaxed) + (scan - reported));
    int32_t oldscore = 0;
    // A copy that reaches past the range ends it: the next range's walk
    // finds its own way in.
    scan = std::min(scan + len, end);
    int32_t scored = scan;
    // Agreement of the current alignment over [scan, scan + HoldWindow).
    int32_t held = 0;
    for (int32_t k = 0; k < HoldWindow && scan + k < end; k++) held += agrees(scan + k, lastoffset);
    for (; scan < end; scan++) {
      // A long stretch of one alignment is walked here: look up now and then.
      if ((scan & 0xffff) == 0) {
        if (share.Stopped()) return;
        share.walked.fetch_add(scan - reported, std::memory_order_relaxed);
        reported = scan;
        if (progress != nullptr) share.Show(*progress, fresh.length, share.walked.load(std::memory_order_relaxed));
      }
      if (held >= HoldAgreeing) {
        if (scored <= scan) {
          oldscore += agrees(scan, lastoffset);
          scored = scan + 1;
        }
        if (agrees(scan, lastoffset)) oldscore--;
        held -= agrees(scan, lastoffset);
        if (scan + HoldWindow < end) held += agrees(scan + HoldWindow, lastoffset);
        continue;
      }
      // A match changes the step only when it is SwitchMargin longer than
      // the alignment's agreement, or as long with the alignment agreeing on
      // all of it: neither where the alignment disagrees here and no Gram
      // bytes from here are in the old file. Not asking then leaves every
      // step and every later question as they were: the agreement counted
      // so far never reaches past a later match's end.
      const bool spared = scan + GramFilter::Gram <= fresh.length && !agrees(scan, lastoffset) &&
                          filter.Absent(n + scan);
      Seed seed{0, 0};
      if (!spared) seed = LongestMatch(ix, old, fresh, scan, scan + lastoffset);
#ifdef LUM_CHECK_SEARCH
      else if (LongestMatch(ix, old, fresh, scan, scan + lastoffset).length >= GramFilter::Gram)
        share.checkfailed = true;
#endif
      len = seed.length;
      pos = seed.position;
      for (; scored < scan + len; scored++)
        if (agrees(scored, lastoffset)) oldscore++;
      if ((len == oldscore && len != 0) || len > oldscore + SwitchMargin) break;
      if (agrees(scan, lastoffset)) oldscore--;
      held -= agrees(scan, lastoffset);
      if (scan + HoldWindow < end) held += agrees(scan + HoldWindow, lastoffset);
    }
    if (len == oldscore && scan != end) continue;

    // Extend the last copy forwards while at least half its bytes agree.
    int32_t forward = 0;
    {
      int64_t s = 0, best = 0;
      for (int32_t i = 0; lastscan + i < scan && lastpos + i < oldlength;) {
        if (o[lastpos + i] == n[lastscan + i]) s++;
        i++;
        if (2 * s - i > 2 * best - forward) {
          best = s;
          forward = i;
        }
      }
    }
    // Extend the new one backwards the same way.
    int32_t backward = 0;
    if (scan < end) {
      int64_t s = 0, best = 0;
      for (int32_t i = 1; scan >= lastscan + i && pos >= i; i++) {
        if (o[pos - i] == n[scan - i]) s++;
        if (2 * s - i > 2 * best - backward) {
          best = s;
          backward = i;
        }
      }
    }
    // Where they overlap, split at the point that keeps the most agreeing bytes.
    if (lastscan + forward > scan - backward) {
      const int32_t overlap = (lastscan + forward) - (scan - backward);
      int32_t s = 0, best = 0, keep = 0;
      for (int32_t i = 0; i < overlap; i++) {
        if (n[lastscan + forward - overlap + i] == o[lastpos + forward - overlap + i]) s++;
        if (n[scan - backward + i] == o[pos - backward + i]) s--;
        if (s > best) {
          best = s;
          keep = i + 1;
        }
      }
      forward += keep - overlap;
      backward -= keep;
    }
    steps.push_back(Step{lastscan, forward, lastpos, (scan - backward) - (lastscan + forward)});
    lastscan = scan - backward;
    lastpos = pos - backward;
    lastoffset = int64_t(pos) - scan;
  }
  share.walked.fetch_add(end - reported, std::memory_order_relaxed);
}

void Clear(CompactStreams& out) {
  out.control.clear();
  out.differences.clear();
  out.literals.clear();
  out.steps = 0;
  out.list.clear();
  out.copies.clear();
}

void FindSteps(const Sources& sources, Pass& pass, CompactStreams& out, const CompactWalk& walk) {
  Clear(out);
  const Image& old = sources.oldfile;
  const Image& fresh = sources.newfile;
  const bool listblocks = pass.out->listblocks;
  if (walk.number == 0) pass.shown = 200;
  StepWriter writer(sources, out);
  const int32_t newlength = fresh.length;
  if (newlength == 0) return;
  // Nearly every byte of a new file that resembles the old one is a copied
  // byte: room for them all at once, instead of growing by doubling.
  if (old.length > 0) out.differences.reserve(size_t(newlength));
  if (sources.index == nullptr || old.length == 0) {
    writer.Add(0, 0, 0, newlength);
    writer.Finish();
    return;
  }

  // A new file of twice Tuning::compacthalf bytes or more is walked in two
  // halves side by side. The halves follow from the new file's size alone,
  // so the steps do not depend on the threads; the border costs a step or
  // two (on postgres and mariadbd at most 0.1 % of the entry). More ranges
  // would cost more: a walk keeps an alignment that a fresh start in the
  // middle does not find again.
  const int64_t half = sources.tuning.compacthalf;
  const size_t ranges = half > 0 && newlength >= 2 * half ? 2 : 1;
  std::vector<std::vector<Step>> steps(ranges);
  WalkShare share{pass.cancel, walk.number, walk.walks};
  GramFilter filter;
  if (!filter.Build(old.bytes, old.length)) {
    lum::Fail(pass.failure, message::NotEnoughMemory);
    return;
  }
  // The calling thread also shows the progress figure of all the walkers.
  lum::SideBySide(ranges, sources.tuning.compactthreads, [&](size_t r, bool caller) {
    if (share.Stopped()) return;
    try {
      const int32_t begin = int32_t(int64_t(newlength) * int64_t(r) / int64_t(ranges));
      const int32_t end = int32_t(int64_t(newlength) * int64_t(r + 1) / int64_t(ranges));
      const Image view = walk.view != nullptr ? Image{walk.view, old.length} : old;
      Pass* progress = caller && !listblocks && !walk.quiet ? &pass : nullptr;
      // The stretches to pass over become literal bytes, for the caller to
      // give their steps (GiveCompactSteps); the walk takes up after each.
      int32_t at = begin;
      for (const std::pair<int32_t, int32_t>& skip : walk.skip) {
        const int32_t from = std::max(skip.first, at), to = std::min(skip.second, end);
        if (from >= to) continue;
        if (from > at) WalkRange(*sources.index, filter, view, fresh, at, from, steps[r], share, progress);
        steps[r].push_back(Step{from, 0, 0, to - from});
        share.walked.fetch_add(to - from, std::memory_order_relaxed);
        at = to;
      }
      if (at < end) WalkRange(*sources.index, filter, view, fresh, at, end, steps[r], share, progress);
    } catch (const std::bad_alloc&) {
      share.failed = true;
    }
  });
  if (share.failed) {
    lum::Fail(pass.failure, message::NotEnoughMemory);
    return;
  }
  if (share.checkfailed) {
    lum::Fail(pass.failure, message::SearchCheckFailed);
    return;
  }
  if (pass.Stopped()) return;
  if (!listblocks && !walk.quiet) share.Show(pass, newlength, newlength);
  for (std::vector<Step>& range : steps) {
    for (const Step& step : range) writer.Add(step.newstart, step.copy, step.oldstart, step.literal);
    std::vector<Step>().swap(range);
  }
  writer.Finish();
}

void GiveSteps(const Sources& sources, const CompactStreams& found, const std::vector<GivenPiece>& given,
               CompactStreams& out) {
  Clear(out);
  out.differences.reserve(found.differences.size());
  StepWriter writer(sources, out);
  // The found steps as pieces in new-file order.
  std::vector<GivenPiece> pieces;
  pieces.reserve(2 * found.list.size());
  for (const CompactStep& step : found.list) {
    if (step.copy > 0) pieces.push_back(GivenPiece{step.newstart, step.copy, step.oldstart});
    if (step.literal > 0) pieces.push_back(GivenPiece{step.newstart + step.copy, step.literal, -1});
  }
  auto add = [&](const GivenPiece& p) {
    if (p.length <= 0) return;
    if (p.oldstart >= 0)
      writer.Add(p.newstart, p.length, p.oldstart, 0);
    else
      writer.Add(p.newstart, 0, 0, p.length);
  };
  // The found pieces' bytes of [from, to).
  size_t next = 0;
  auto between = [&](int32_t from, int32_t to) {
    while (next < pieces.size() && pieces[next].newstart + pieces[next].length <= from) next++;
    for (size_t k = next; k < pieces.size() && pieces[k].newstart < to; k++) {
      GivenPiece p = pieces[k];
      const int32_t start = std::max(p.newstart, from), end = std::min(p.newstart + p.length, to);
      if (p.oldstart >= 0) p.oldstart += start - p.newstart;
      add(GivenPiece{start, end - start, p.oldstart});
    }
  };
  int32_t at = 0;
  for (const GivenPiece& g : given) {
    between(at, g.newstart);
    add(g);
    at = g.newstart + g.length;
  }
  between(at, sources.newfile.length);
  writer.Finish();
}

}  // namespace

void ListCompactSteps(Pass& pass, const CompactStreams& streams) {
  for (const CompactStep& step : streams.list)
    transcript::ListCompactStep(pass, step.newstart, step.copy, step.oldstart, step.literal);
}

void GiveCompactSteps(const Sources& sources, Pass& pass, const CompactStreams& found,
                      const std::vector<GivenPiece>& given, CompactStreams& out) {
  try {
    GiveSteps(sources, found, given, out);
  } catch (const std::bad_alloc&) {
    lum::Fail(pass.failure, message::NotEnoughMemory);
  }
}

void FindCompactSteps(const Sources& sources, Pass& pass, CompactStreams& out, const CompactWalk& walk) {
  try {
    FindSteps(sources, pass, out, walk);
  } catch (const std::bad_alloc&) {
    lum::Fail(pass.failure, message::NotEnoughMemory);
  }
}

}  // namespace lumdelta
