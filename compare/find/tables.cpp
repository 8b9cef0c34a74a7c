#include "tables.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace lumdelta {

namespace {

namespace exe = lum::exe;

// Where a table's entries lie in its part, and which of their bytes say what
// an entry is.
struct Shape {
  int64_t header = 0;  // bytes in front of the entries
  int64_t size = 0;    // bytes per entry
  int64_t count = 0;
  int keyfrom = 0, keylength = 0;
};

// The shape of `part` of the `bytes` of a file, or one of no entries.
Shape ShapeOf(const exe::Part& part, const unsigned char* bytes, int64_t base) {
  Shape shape;
  switch (part.role) {
    case exe::Role::Rela:
      // The address relocated and the relocation's type: the symbol's index
      // changes when the symbols are ordered anew.
      shape.size = 24, shape.keyfrom = 0, shape.keylength = 12;
      shape.count = part.size / 24;
      break;
    case exe::Role::DynamicSymbols:
    case exe::Role::Symbols:
      // The name.
      shape.size = 24, shape.keyfrom = 0, shape.keylength = 4;
      shape.count = part.size / 24;
      break;
    case exe::Role::EhFrameHdr: {
      // Version 1 with a count and a table of 4-byte entries relative to the
      // table: the pairs of function start and FDE, by the FDE.
      const unsigned char* h = bytes + base + part.offset;
      if (part.size < 12 || h[0] != 1 || h[2] != 0x03 || h[3] != 0x3b) break;
      const int64_t declared = int64_t(uint32_t(h[8]) | uint32_t(h[9]) << 8 | uint32_t(h[10]) << 16 | uint32_t(h[11]) << 24);
      shape.header = 12, shape.size = 8, shape.keyfrom = 4, shape.keylength = 4;
      shape.count = std::min(declared, (part.size - 12) / 8);
      break;
    }
    default: break;
  }
  return shape;
}

// An entry's bytes, or its key's, as a string to look it up by.
std::string Slice(const unsigned char* p, int64_t n) { return std::string(reinterpret_cast<const char*>(p), size_t(n)); }

// The old entries by their predicted bytes and by their keys.
struct Entries {
  std::vector<std::pair<std::string, int64_t>> whole, keys;  // sorted, with the entry's index

  static std::vector<int64_t> Find(const std::vector<std::pair<std::string, int64_t>>& in, const std::string& s) {
    std::vector<int64_t> found;
    auto at = std::lower_bound(in.begin(), in.end(), std::make_pair(s, int64_t(-1)));
    for (; at != in.end() && at->first == s; ++at) found.push_back(at->second);
    return found;
  }
};

// The old entry that new entry `j` is: of those that match it, the one
// behind the previous entry's (a run goes on), else the first one behind
// it, else the first; -1 when none matches.
int64_t Choose(const std::vector<int64_t>& candidates, int64_t previous) {
  if (candidates.empty()) return -1;
  for (int64_t i : candidates)
    if (i > previous) return i;
  return candidates.front();
}

// A table of the old file and the new file's table it is made into: parts
// of the images of the same index, of the same kind and rank among that
// kind, whose entries have the same size.
struct Pair {
  const exe::Part* oldpart;
  int64_t oldbase;
  const exe::Part* newpart;
  int64_t newbase;
};

std::vector<Pair> Paired(const Sources& sources, const exe::References& old, const std::vector<exe::Image>& fresh) {
  std::vector<Pair> pairs;
  for (size_t i = 0; i < old.images.size() && i < fresh.size(); i++) {
    const exe::Image& was = old.images[i];
    const exe::Image& now = fresh[i];
    for (const exe::Role role : {exe::Role::Rela, exe::Role::DynamicSymbols, exe::Role::Symbols, exe::Role::EhFrameHdr}) {
      std::vector<const exe::Part*> olds, news;
      for (const exe::Part& p : was.parts)
        if (p.role == role) olds.push_back(&p);
      for (const exe::Part& p : now.parts)
        if (p.role == role) news.push_back(&p);
      for (size_t k = 0; k < olds.size() && k < news.size(); k++) {
        const Shape a = ShapeOf(*olds[k], sources.oldfile.bytes, was.base);
        const Shape b = ShapeOf(*news[k], sources.newfile.bytes, now.base);
        if (a.size != 0 && a.size == b.size && a.header == b.header && a.count > 0 && b.count > 0)
          pairs.push_back(Pair{olds[k], was.base, news[k], now.base});
      }
    }
  }
  return pairs;
}

// The new table's header as the old one, then its entries, into `out`.
void Align(const Sources& sources, const Pair& pair, const exe::Predictor& predictor, std::vector<GivenPiece>& out) {
  const Image& old = sources.oldfile;
  const Image& fresh = sources.newfile;
  const exe::Part& oldpart = *pair.oldpart;
  const exe::Part& newpart = *pair.newpart;
  const Shape was = ShapeOf(oldpart, old.bytes, pair.oldbase), now = ShapeOf(newpart, fresh.bytes, pair.newbase);
  const int64_t oldstart = pair.oldbase + oldpart.offset + was.header;
  const int64_t newstart = pair.newbase + newpart.offset + now.header;
  Entries entries;
  std::vector<unsigned char> predicted(size_t(was.size));
  entries.whole.reserve(size_t(was.count));
  entries.keys.reserve(size_t(was.count));
  for (int64_t i = 0; i < was.count; i++) {
    const int64_t at = oldstart + i * was.size;
    // The entries hold references whose prediction does not depend on where
    // the entry goes.
    predictor.Predict(exe::Copy{at, at, was.size}, at, size_t(was.size), predicted.data());
    entries.whole.emplace_back(Slice(predicted.data(), was.size), i);
    entries.keys.emplace_back(Slice(predicted.data() + was.keyfrom, was.keylength), i);
  }
  std::sort(entries.whole.begin(), entries.whole.end());
  std::sort(entries.keys.begin(), entries.keys.end());

  if (now.header > 0)
    out.push_back(GivenPiece{int32_t(pair.newbase + newpart.offset), int32_t(now.header),
                             int32_t(pair.oldbase + oldpart.offset)});
  int64_t previous = -1;
  for (int64_t j = 0; j < now.count; j++) {
    const unsigned char* entry = fresh.bytes + newstart + j * now.size;
    int64_t i = Choose(Entries::Find(entries.whole, Slice(entry, now.size)), previous);
    if (i < 0) i = Choose(Entries::Find(entries.keys, Slice(entry + now.keyfrom, now.keylength)), previous);
    // An entry the old table does not have: made from the one that would
    // come next, and the next one after it.
    if (i < 0) i = std::min(previous + 1, was.count - 1);
    previous = i;
    const int32_t newat = int32_t(newstart + j * now.size), oldat = int32_t(oldstart + i * was.size);
    GivenPiece* last = out.empty() ? nullptr : &out.back();
    if (last != nullptr && last->oldstart >= 0 && last->newstart + last->length == newat &&
        last->oldstart + last->length == oldat)
      last->length += int32_t(now.size);
    else
      out.push_back(GivenPiece{newat, int32_t(now.size), oldat});
  }
}

// In new-file order, without overlaps (the sections of a file may lie).
std::vector<Pair> Apart(std::vector<Pair> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    return a.newbase + a.newpart->offset < b.newbase + b.newpart->offset;
  });
  std::vector<Pair> apart;
  for (const Pair& p : pairs)
    if (apart.empty() ||
        p.newbase + p.newpart->offset >= apart.back().newbase + apart.back().newpart->offset + apart.back().newpart->size)
      apart.push_back(p);
  return apart;
}

}  // namespace

std::vector<std::pair<int32_t, int32_t>> TableStretches(const Sources& sources, const exe::References& old,
                                                        const std::vector<exe::Image>& fresh) {
  std::vector<std::pair<int32_t, int32_t>> stretches;
  for (const Pair& p : Apart(Paired(sources, old, fresh))) {
    const Shape now = ShapeOf(*p.newpart, sources.newfile.bytes, p.newbase);
    const int64_t start = p.newbase + p.newpart->offset;
    stretches.emplace_back(int32_t(start), int32_t(start + now.header + now.count * now.size));
  }
  return stretches;
}

std::vector<GivenPiece> AlignTables(const Sources& sources, const exe::References& old,
                                    const std::vector<exe::Image>& fresh, const exe::Predictor& predictor) {
  std::vector<GivenPiece> pieces;
  for (const Pair& p : Apart(Paired(sources, old, fresh))) Align(sources, p, predictor, pieces);
  return pieces;
}

}  // namespace lumdelta
