// Fuzz target: the executable reader of the predicted compact codec (elf.h,
// x86.h, references.h) and the prediction over it (prediction.h), on any
// bytes taken as an old file.
//
// Contract: whatever the bytes, nothing reads or writes outside the file and
// the buffers given; time and memory follow the file's size, never a count
// read from it. What an entry of that codec means must not depend on the
// host or the run, so: the references are the same on one thread and on
// three, and on a second call; the layout that LayoutFor makes reads back as
// itself; a hostile layout is either refused or read back as itself; the
// predicted bytes are the same twice, the same whether a copy is predicted
// whole or in small chunks (the decoder and the maker cut copies
// differently), and, where copies take disjoint old bytes, each reference a
// copy takes whole is predicted as PredictAll predicts it.
//
// Input: the whole input is the old file, so the seeds are plain
// executables. What is done with it comes from bytes 8-15, the padding of an
// ELF header at offset 0, which the reader never looks at, so that a
// mutation there changes the copies and not what is found: byte 8 the copies
// (bits 0-2 their number less one, bit 3 pieces of the file in a shuffled
// order, else copies from anywhere that may overlap; where they lie is drawn
// from all eight bytes and the input's size), bytes 10-12 and 13 the
// offset and size of the input bytes taken as a hostile layout, byte 15 the
// chunks copies are predicted in (1 + byte % 9 bytes). All zero gives two
// copies with 64 bytes inserted between them, as if a function were added in
// the middle, and no hostile layout.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "elf.h"
#include "prediction.h"
#include "references.h"
#include "x86.h"

namespace {

using lum::exe::Copy;
using lum::exe::Image;
using lum::exe::Layout;
using lum::exe::References;
using lum::exe::Site;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// splitmix64, for the copies and the sampled positions.
struct Rng {
  uint64_t s;
  uint64_t Next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  int64_t Below(int64_t n) { return n > 0 ? int64_t(Next() % uint64_t(n)) : 0; }
};

// A load of an image or of a layout's new image: the same four numbers.
template <typename L>
bool SameLoad(const L& a, const L& b) {
  return a.vaddr == b.vaddr && a.memsz == b.memsz && a.offset == b.offset && a.filesz == b.filesz;
}

bool SameImages(const std::vector<Image>& a, const std::vector<Image>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    const Image &x = a[i], &y = b[i];
    if (x.base != y.base || x.size != y.size || x.machine != y.machine || x.loads.size() != y.loads.size() ||
        x.parts.size() != y.parts.size())
      return false;
    for (size_t k = 0; k < x.loads.size(); k++)
      if (!SameLoad(x.loads[k], y.loads[k])) return false;
    for (size_t k = 0; k < x.parts.size(); k++)
      if (x.parts[k].role != y.parts[k].role || x.parts[k].offset != y.parts[k].offset ||
          x.parts[k].size != y.parts[k].size || x.parts[k].strings != y.parts[k].strings)
        return false;
  }
  return true;
}

bool SameReferences(const References& a, const References& b) {
  if (!SameImages(a.images, b.images) || a.anchors.size() != b.anchors.size() || a.sites.size() != b.sites.size() ||
      a.tables != b.tables)
    return false;
  for (size_t i = 0; i < a.anchors.size(); i++) {
    const lum::exe::Anchors &x = a.anchors[i], &y = b.anchors[i];
    if (x.hasheader != y.hasheader || x.header != y.header || x.dynstr != y.dynstr || x.dynstrsize != y.dynstrsize ||
        x.strtab != y.strtab || x.strtabsize != y.strtabsize)
      return false;
  }
  for (size_t k = 0; k < a.sites.size(); k++) {
    const Site &x = a.sites[k], &y = b.sites[k];
    if (x.position != y.position || x.kind != y.kind || x.tail != y.tail || x.image != y.image) return false;
  }
  return true;
}

int Width(const References& refs, const Site& site) {
  return lum::exe::KindsOf(refs.images[site.image].machine, site.kind).width;
}

// What the headers promise of the images and the sites: every part inside
// its image's bytes and the file, images in file order apart, sites by
// position, apart, each field inside the file and its image.
void CheckShape(const References& refs, int64_t length) {
  Check(refs.anchors.size() == refs.images.size() && refs.images.size() <= lum::exe::MaxImages);
  int64_t behind = 0;
  for (const Image& image : refs.images) {
    Check(image.base >= behind && image.size > 0 && image.size <= length - image.base);
    behind = image.base + image.size;
    Check(image.loads.size() <= lum::exe::MaxLoads);
    for (const lum::exe::Part& part : image.parts) {
      Check(part.offset >= 0 && part.size > 0 && part.offset + part.size <= image.size);
      if (part.strings >= 0)
        Check(size_t(part.strings) < image.parts.size() &&
              image.parts[size_t(part.strings)].role == lum::exe::Role::Strings);
    }
  }
  int64_t clear = 0;
  for (const Site& site : refs.sites) {
    Check(site.image < refs.images.size());
    const Image& image = refs.images[site.image];
    const int width = Width(refs, site);
    Check(int64_t(site.position) >= clear && int64_t(site.position) + width <= length);
    Check(int64_t(site.position) >= image.base && int64_t(site.position) + width <= image.base + image.size);
    clear = int64_t(site.position) + width;
  }
  Check(std::is_sorted(refs.tables.begin(), refs.tables.end()));
}

// Where the map must take `position`, by its rule read off the copies one
// by one: the longest copy that takes it (the first of equally long ones),
// else as the nearest position a copy takes (the lower of two as near).
int64_t ExpectedMap(const std::vector<Copy>& copies, int64_t position) {
  if (copies.empty()) return position;
  auto best = [&](int64_t p) {
    const Copy* chosen = nullptr;
    for (const Copy& c : copies)
      if (p >= c.oldstart && p < c.oldstart + c.length && (chosen == nullptr || c.length > chosen->length))
        chosen = &c;
    return chosen;
  };
  if (const Copy* c = best(position)) return position + (c->newstart - c->oldstart);
  int64_t below = INT64_MIN, above = INT64_MAX;  // the nearest positions copies take
  for (const Copy& c : copies) {
    const int64_t last = c.oldstart + c.length - 1;
    if (last < position) below = std::max(below, last);
    if (c.oldstart > position) above = std::min(above, c.oldstart);
  }
  const bool lower = below != INT64_MIN && (above == INT64_MAX || position - below <= above - position);
  const int64_t near = lower ? below : above;
  const Copy* c = best(near);
  return position + (c->newstart - c->oldstart);
}

// The copies of the steps, in step order, with new positions ascending.
std::vector<Copy> CopiesFor(uint64_t seed, int64_t length) {
  std::vector<Copy> copies;
  if (length == 0) return copies;
  if (seed == 0) {
    const int64_t half = length / 2;
    if (half > 0) copies.push_back(Copy{0, 0, half});
    copies.push_back(Copy{half, half + 64, length - half});
    return copies;
  }
  Rng r{seed ^ uint64_t(length)};
  const int count = 1 + int(seed % 8);
  const bool disjoint = (seed & 8) != 0;  // pieces of the file in a shuffled order
  int64_t newposition = int64_t(r.Below(3));
  if (disjoint) {
    std::vector<int64_t> cuts{0, length};
    for (int k = 1; k < count; k++) cuts.push_back(r.Below(length));
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<size_t> order;
    for (size_t k = 0; k + 1 < cuts.size(); k++) order.push_back(k);
    for (size_t k = order.size(); k > 1; k--) std::swap(order[k - 1], order[size_t(r.Below(int64_t(k)))]);
    for (size_t k : order) {
      copies.push_back(Copy{cuts[k], newposition, cuts[k + 1] - cuts[k]});
      newposition += cuts[k + 1] - cuts[k] + r.Below(5) * 16;
    }
    return copies;
  }
  for (int k = 0; k < count; k++) {
    const int64_t start = r.Below(length);
    const int64_t size = 1 + r.Below(length - start);
    copies.push_back(Copy{start, newposition, size});
    newposition += size + r.Below(300);
  }
  return copies;
}

// The new file of the copies: their old bytes with a byte changed here and
// there, and filler between them.
std::vector<unsigned char> NewFileOf(const unsigned char* old, const std::vector<Copy>& copies, uint64_t seed) {
  int64_t size = 0;
  for (const Copy& c : copies) size = std::max(size, c.newstart + c.length);
  std::vector<unsigned char> fresh(size_t(size), 0xcc);
  Rng r{seed + 1};
  for (const Copy& c : copies) {
    memcpy(fresh.data() + c.newstart, old + c.oldstart, size_t(c.length));
    if (seed != 0 && c.length > 0) fresh[size_t(c.newstart + r.Below(c.length))] ^= 1;
  }
  return fresh;
}

bool SameLayout(const Layout& a, const Layout& b) {
  // Images behind the last one described are as good as left out.
  auto count = [](const Layout& l) {
    size_t n = l.images.size();
    while (n > 0 && !l.images[n - 1].described) n--;
    return n;
  };
  if (count(a) != count(b)) return false;
  for (size_t i = 0; i < count(a); i++) {
    const lum::exe::NewImage &x = a.images[i], &y = b.images[i];
    if (x.described != y.described) return false;
    if (!x.described) continue;
    if (x.base != y.base || x.loads.size() != y.loads.size() || x.zeropieces.size() != y.zeropieces.size())
      return false;
    for (size_t k = 0; k < x.loads.size(); k++)
      if (!SameLoad(x.loads[k], y.loads[k])) return false;
    for (size_t k = 0; k < x.zeropieces.size(); k++)
      if (x.zeropieces[k].from != y.zeropieces[k].from || x.zeropieces[k].shift != y.zeropieces[k].shift) return false;
  }
  return true;
}

// A layout's bytes read back as the same layout, and written again as the
// same bytes.
void CheckRoundTrip(const Layout& layout, const References& refs) {
  std::vector<unsigned char> bytes;
  lum::exe::PutLayout(layout, refs, &bytes);
  Layout back;
  Check(lum::exe::GetLayout(bytes.data(), bytes.size(), refs, &back));
  Check(SameLayout(layout, back));
  std::vector<unsigned char> again;
  lum::exe::PutLayout(back, refs, &again);
  Check(again == bytes);
}

// The predictions of one layout: the whole file twice alike; each copy the
// same whole, in chunks of `chunk` bytes and with the maker's tally; and
// with disjoint copies, as PredictAll says of the references they take whole.
void CheckPrediction(const unsigned char* old, int64_t length, const References& refs,
                     const lum::exe::PositionMap& map, const Layout& layout, const std::vector<Copy>& copies,
                     const std::vector<unsigned char>& fresh, size_t chunk) {
  const lum::exe::Predictor predictor(old, length, refs, map, layout);
  // Exactly the old file's size, so that a write past it is seen.
  const size_t oldsize = size_t(length);
  std::vector<unsigned char> all(oldsize), again(oldsize);
  unsigned char none;
  predictor.PredictAll(length > 0 ? all.data() : &none);
  predictor.PredictAll(length > 0 ? again.data() : &none);
  Check(all == again);

  bool disjoint = true;
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (const Copy& c : copies) ranges.emplace_back(c.oldstart, c.oldstart + c.length);
  std::sort(ranges.begin(), ranges.end());
  for (size_t k = 1; k < ranges.size(); k++) disjoint = disjoint && ranges[k].first >= ranges[k - 1].second;

  for (const Copy& c : copies) {
    std::vector<unsigned char> whole(size_t(c.length)), pieces(size_t(c.length)), counted(size_t(c.length));
    predictor.Predict(c, c.oldstart, size_t(c.length), whole.data());
    for (int64_t done = 0; done < c.length;) {
      const size_t n = size_t(std::min<int64_t>(c.length - done, int64_t(chunk)));
      predictor.Predict(c, c.oldstart + done, n, pieces.data() + done);
      done += int64_t(n);
    }
    Check(whole == pieces);
    lum::exe::Tally tally;
    predictor.Predict(c, c.oldstart, size_t(c.length), counted.data(), fresh.data() + c.newstart, &tally);
    Check(whole == counted);
    if (!disjoint) continue;
    // Bytes of references the copy takes whole are PredictAll's, the rest
    // the old file's.
    std::vector<unsigned char> expected(old + c.oldstart, old + c.oldstart + c.length);
    const auto first = std::lower_bound(refs.sites.begin(), refs.sites.end(), c.oldstart,
                                        [](const Site& s, int64_t p) { return int64_t(s.position) < p; });
    int64_t sites = 0;
    for (auto s = first; s != refs.sites.end() && int64_t(s->position) < c.oldstart + c.length; ++s) {
      const int64_t position = s->position, width = Width(refs, *s);
      if (position + width > c.oldstart + c.length) continue;
      memcpy(expected.data() + (position - c.oldstart), all.data() + position, size_t(width));
      sites++;
    }
    Check(whole == expected);
    int64_t tallied = 0;
    for (int64_t n : tally.sites) tallied += n;
    Check(tallied == sites);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int64_t length = int64_t(size);
  const unsigned char* old = data;

  // The instruction decoder never reads past what it is given: each length
  // tried on a buffer of exactly that many bytes.
  for (size_t available = 0; available <= 15 && available <= size; available++) {
    std::vector<unsigned char> window(old, old + available);
    const lum::exe::x86::Instruction insn = lum::exe::x86::Decode(window.data(), available);
    Check(insn.length >= 1 && insn.length <= 15 && (available == 0 || insn.length <= available));
    Check(insn.field == lum::exe::x86::Field::None || size_t(insn.fieldat) + 4 <= insn.length);
  }

  const std::vector<Image> images = lum::exe::FindImages(old, length);
  References one, three, second;
  Check(lum::exe::FindReferences(old, length, 1, &one));
  Check(lum::exe::FindReferences(old, length, 3, &three));
  Check(lum::exe::FindReferences(old, length, 1, &second));
  Check(SameImages(images, one.images));
  Check(SameReferences(one, three));
  Check(SameReferences(one, second));
  CheckShape(one, length);
  for (const Image& image : one.images) {
    for (const lum::exe::Function& f : lum::exe::FunctionsOf(old, length, image))
      Check(f.record >= image.base && f.record < image.base + image.size);
    for (const lum::exe::Symbol& s : lum::exe::SymbolsOf(old, image)) {
      const unsigned char* name = reinterpret_cast<const unsigned char*>(s.name.data());
      Check(name >= old && name + s.name.size() < old + length && name[s.name.size()] == 0);
    }
  }

  uint64_t seed = 0;
  if (size >= 16)
    for (int i = 15; i >= 8; i--) seed = seed << 8 | data[i];
  const std::vector<Copy> copies = CopiesFor(seed, length);
  const std::vector<unsigned char> fresh = NewFileOf(old, copies, seed);
  lum::exe::PositionMap map;
  Check(map.Build(copies, length));

  // The map against its rule, at the copies' ends, around the 4 KB buckets
  // and outside the file.
  std::vector<int64_t> positions{-5, 0, length - 1, length, length + 100000};
  for (const Copy& c : copies)
    for (int64_t p : {c.oldstart - 1, c.oldstart, c.oldstart + c.length / 2, c.oldstart + c.length - 1,
                      c.oldstart + c.length})
      positions.push_back(p);
  Rng r{seed ^ 0x5a5a};
  for (int k = 0; k < 8; k++) positions.push_back(r.Below(length + 1));
  for (int64_t b = 4096; b <= length && b <= 8 * 4096; b += 4096) positions.push_back(b);
  for (int64_t p : positions) Check(map.Map(p) == ExpectedMap(copies, p));

  const size_t chunk = 1 + size_t(seed >> 56) % 9;
  const std::vector<Image> freshimages = lum::exe::FindImages(fresh.data(), int64_t(fresh.size()));
  const Layout made = lum::exe::LayoutFor(one, old, length, freshimages, fresh.data(), copies, map);
  CheckRoundTrip(made, one);
  CheckPrediction(old, length, one, map, made, copies, fresh, chunk);
  CheckPrediction(old, length, one, map, Layout{}, copies, fresh, chunk);

  // Hostile layouts: some of the input's own bytes, from an offset and of a
  // size the seed picks, and the layout made above with a few of its bytes
  // changed. The decoder takes any layout that reads, so a layout that does
  // must also predict without harm.
  if (seed != 0) {
    std::vector<std::vector<unsigned char>> tries;
    if (length > 0) {
      const int64_t from = int64_t(((seed >> 16) & 0xffffff) % uint64_t(length));
      const int64_t bytes = std::min<int64_t>(int64_t((seed >> 40) & 0xff), length - from);
      tries.emplace_back(old + from, old + from + bytes);
    }
    std::vector<unsigned char> changed;
    lum::exe::PutLayout(made, one, &changed);
    for (int k = 0; k < 3 && !changed.empty(); k++)
      changed[size_t(r.Below(int64_t(changed.size())))] = uint8_t(r.Next());
    tries.push_back(changed);
    for (const std::vector<unsigned char>& bytes : tries) {
      Layout hostile;
      if (!lum::exe::GetLayout(bytes.data(), bytes.size(), one, &hostile)) continue;
      Check(hostile.images.size() <= one.images.size());
      CheckRoundTrip(hostile, one);
      CheckPrediction(old, length, one, map, hostile, copies, fresh, chunk);
    }
  }
  return 0;
}
