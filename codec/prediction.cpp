/*
 * Predicts what the address-bearing fields of an old executable hold once its bytes have been
 * copied to other places in a new file. PositionMap::Build turns the copies into shifts over old
 * positions, and LayoutFor pairs old images with new ones, then learns from the new bytes how
 * zero-filled data moved. PutLayout and GetLayout carry that description as varints, coded against
 * the old images, so both sides need the same References. Predictor then recomputes a field from
 * its old target, the map and the layout; where it cannot, the old bytes stay.
 */
#include "prediction.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <queue>

#include "compactformat.h"
#include "littleendian.h"

namespace lum::exe {

namespace {

// The numbers of the layout: zigzag for differences, as the control stream.
void PutNumber(std::vector<unsigned char>* out, uint64_t v) {
  unsigned char bytes[compact::VarintMaxBytes];
  const int n = compact::PutVarint(bytes, v);
  out->insert(out->end(), bytes, bytes + n);
}
// The subtraction wraps modulo 2^64, so a value that fell from 8 to 5 is stored as -3, not as a
// huge number, and adding it back with the same wrap restores 5.
void PutDifference(std::vector<unsigned char>* out, uint64_t now, uint64_t before) {
  PutNumber(out, compact::ZigZag(int64_t(now - before)));
}

// A cursor over the layout bytes: reads advance `p`, so the distance to `end` bounds the counts
// still to come and equality with it marks a fully consumed input.
struct LayoutReader {
  const unsigned char* p;
  const unsigned char* end;
  bool Number(uint64_t* v) {
    const int n = compact::GetVarint(p, end, v);
    p += n;
    return n > 0;
  }
  // Inverse of PutDifference; `now` is left untouched when the number cannot be read.
  bool Difference(uint64_t before, uint64_t* now) {
    uint64_t z;
    if (!Number(&z)) return false;
    *now = before + uint64_t(compact::UnZigZag(z));
    return true;
  }
};

NewLoad AsNew(const Load& l) { return NewLoad{l.vaddr, l.memsz, uint64_t(l.offset), uint64_t(l.filesz)}; }

}  // namespace

// Sweeps over the copies' borders to give each old position one shift. On exhausted memory it
// returns false with all three tables empty, which Map treats as the identity.
bool PositionMap::Build(const std::vector<Copy>& copies, int64_t oldlength) {
  try {
    starts_.clear();
    shifts_.clear();
    buckets_.clear();
    // The borders of the copies cut the old positions into pieces; each
    // piece goes with the best copy that takes it.
    std::vector<int64_t> borders;
    borders.reserve(2 * copies.size());
    std::vector<uint32_t> order;  // copies by their first old position
    for (uint32_t k = 0; k < copies.size(); k++) {
      borders.push_back(copies[k].oldstart);
      borders.push_back(copies[k].oldstart + copies[k].length);
      order.push_back(k);
    }
    std::sort(borders.begin(), borders.end());
    // Without duplicates no piece is empty, and the piece starts strictly ascend as the search in
    // Map requires.
    borders.erase(std::unique(borders.begin(), borders.end()), borders.end());
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      // std::sort is not stable, so the index settles equal starts and the order depends on the
      // input alone.
      return copies[a].oldstart != copies[b].oldstart ? copies[a].oldstart < copies[b].oldstart : a < b;
    });
    // The longest copy on top; of equally long ones, the first.
    auto worse = [&](uint32_t a, uint32_t b) {
      // The queue puts the greatest element on top, so "worse" means shorter, or of equal length
      // but later in `copies`.
      return copies[a].length != copies[b].length ? copies[a].length < copies[b].length : a > b;
    };
    std::priority_queue<uint32_t, std::vector<uint32_t>, decltype(worse)> open(worse);
    // Per piece [borders[i], borders[i + 1]): the copy it goes with, or -1.
    std::vector<int64_t> chosen(borders.empty() ? 0 : borders.size() - 1, -1);
    size_t next = 0;
    // Ended copies are removed only once they reach the top; deeper ones do no harm until then. As
    // all copy ends are borders, a copy still open at borders[i] covers the whole piece. With
    // copies of [0, 100) and [50, 80), the longer one takes all three pieces, which then join into
    // one.
    for (size_t i = 0; i + 1 < borders.size(); i++) {
      while (next < order.size() && copies[order[next]].oldstart <= borders[i]) open.push(order[next++]);
      while (!open.empty() && copies[open.top()].oldstart + copies[open.top()].length <= borders[i]) open.pop();
      if (!open.empty()) chosen[i] = open.top();
    }
    auto shift = [&](int64_t k) { return copies[size_t(k)].newstart - copies[size_t(k)].oldstart; };
    // Pieces in ascending order; one of the same shift as the piece before
    // it joins that one.
    auto add = [&](int64_t start, int64_t s) {
      // Neighbouring pieces therefore differ in shift, and starts_ and shifts_ stay parallel.
      if (!shifts_.empty() && shifts_.back() == s) return;
      starts_.push_back(start);
      shifts_.push_back(s);
    };
    // No copies at all: a single piece of shift 0 maps positions to themselves.
    if (chosen.empty()) add(0, 0);
    // The first piece also stands for every position below it, the last for
    // every one above: the nearest positions copies take are theirs.
    for (size_t i = 0; i < chosen.size(); i++) {
      if (chosen[i] >= 0) {
        add(borders[i], shift(chosen[i]));
        continue;
      }
      // A gap lies between two pieces that copies take (a copy begins at its
      // end and another ends at its start). Its lower half, the middle
      // position included when two are as near, goes as the position below
      // it, the rest as the one above.
      const int64_t g0 = borders[i], g1 = borders[i + 1];
      // For a gap [10, 15) the nearest taken positions are 9 and 15, so split is (9 + 15) / 2 + 1
      // = 13: 10 to 12 follow the piece below, 13 and 14 the one above.
      const int64_t split = (g0 - 1 + g1) / 2 + 1;
      // This joins the piece before, whose shift it shares; it is the call for the upper half that
      // can start a new piece.
      add(g0, shift(chosen[i - 1]));
      // A gap of one position, such as [10, 11), gives split 11 and has no upper half.
      if (split < g1) add(split, shift(chosen[i + 1]));
    }
    // The buckets over the old file.
    const int64_t count = (std::max<int64_t>(oldlength, 0) >> BucketBits) + 1;
    // There is at least one bucket even for an empty file, so Map can rely on buckets_.back().
    buckets_.resize(size_t(count));
    size_t piece = 0;
    for (int64_t b = 0; b < count; b++) {
      const int64_t at = b << BucketBits;
      while (piece + 1 < starts_.size() && starts_[piece + 1] <= at) piece++;
      // A bucket holds the last piece that starts at or before the bucket's first position.
      // `piece` only moves forward, so filling them all is linear in buckets plus pieces.
      buckets_[size_t(b)] = uint32_t(piece);
    }
    return true;
  } catch (const std::bad_alloc&) {
    // A half-built table would send Map to wrong pieces, so everything goes.
    starts_.clear();
    shifts_.clear();
    buckets_.clear();
    return false;
  }
}

// Accepts positions outside the old file too: negative ones search all pieces and end at the
// first, those past the last bucket start from that bucket's piece.
int64_t PositionMap::Map(int64_t position) const {
  if (starts_.empty()) return position;
  size_t lo = 0, hi = starts_.size();  // the piece is in [lo, hi)
  if (position >= 0) {
    const uint64_t b = uint64_t(position) >> BucketBits;
    if (b < buckets_.size()) {
      lo = buckets_[b];
      // The piece sought is no later than the one in force where the next bucket begins; the + 1
      // keeps that one inside the half-open range.
      if (b + 1 < buckets_.size()) hi = size_t(buckets_[b + 1]) + 1;
    } else {
      lo = buckets_.back();
    }
  }
  // The last piece in [lo, hi) that starts at or below the position (the
  // first piece stands for everything below it).
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    // `lo` keeps to a piece that starts at or below the position, or to the first piece, so the
    // loop ends on the answer.
    if (starts_[mid] <= position) lo = mid; else hi = mid;
  }
  return position + shifts_[lo];
}

// Field order and starting values must mirror GetLayout exactly, since nothing in the bytes names
// a field. Undescribed images at the end are left out, which NewLoadOf reads the same way as an
// explicit 0.
void PutLayout(const Layout& layout, const References& old, std::vector<unsigned char>* out) {
  size_t count = std::min(layout.images.size(), old.images.size());
  while (count > 0 && !layout.images[count - 1].described) count--;
  PutNumber(out, count);
  for (size_t i = 0; i < count; i++) {
    const NewImage& image = layout.images[i];
    PutNumber(out, image.described ? 1 : 0);
    if (!image.described) continue;
    const Image& before = old.images[i];
    // Measured from the old image, so whatever did not change costs a difference of zero.
    PutDifference(out, image.base, uint64_t(before.base));
    PutNumber(out, image.loads.size());
    for (size_t k = 0; k < image.loads.size(); k++) {
      // A load the old image lacks is measured from a default NewLoad, as in GetLayout.
      const NewLoad was = k < before.loads.size() ? AsNew(before.loads[k]) : NewLoad{};
      const NewLoad& now = image.loads[k];
      PutDifference(out, now.vaddr, was.vaddr);
      PutDifference(out, now.offset, was.offset);
      PutDifference(out, now.filesz, was.filesz);
      PutDifference(out, now.memsz, was.memsz);
    }
    PutNumber(out, image.zeropieces.size());
    ZeroPiece last;
    for (const ZeroPiece& piece : image.zeropieces) {
      // `from` ascends from piece to piece, so the plain step is enough; the shift can go either
      // way and needs the signed form.
      PutNumber(out, piece.from - last.from);
      PutDifference(out, piece.shift, last.shift);
      last = piece;
    }
  }
}

// Checks counts against the old images or the bytes left before sizing anything by them. On false,
// `out` may be partly filled and must not be used.
bool GetLayout(const unsigned char* p, size_t size, const References& old, Layout* out) {
  out->images.clear();
  LayoutReader r{p, p + size};
  uint64_t count;
  // An image is coded against the old one of the same index, so there cannot be more of them.
  if (!r.Number(&count) || count > old.images.size()) return false;
  out->images.resize(size_t(count));
  for (size_t i = 0; i < count; i++) {
    uint64_t described;
    if (!r.Number(&described) || described > 1) return false;
    NewImage& image = out->images[i];
    image.described = described == 1;
    if (!image.described) continue;
    const Image& before = old.images[i];
    uint64_t loads;
    // Each load takes four bytes at least: the count cannot outrun them.
    if (!r.Difference(uint64_t(before.base), &image.base) || !r.Number(&loads) ||
        loads > uint64_t(r.end - r.p) / 4)
      return false;
    image.loads.resize(size_t(loads));
    for (size_t k = 0; k < loads; k++) {
      const NewLoad was = k < before.loads.size() ? AsNew(before.loads[k]) : NewLoad{};
      NewLoad& now = image.loads[k];
      if (!r.Difference(was.vaddr, &now.vaddr) || !r.Difference(was.offset, &now.offset) ||
          !r.Difference(was.filesz, &now.filesz) || !r.Difference(was.memsz, &now.memsz))
        return false;
    }
    uint64_t pieces;
    // Each piece takes two bytes at least.
    if (!r.Number(&pieces) || pieces > uint64_t(r.end - r.p) / 2) return false;
    image.zeropieces.resize(size_t(pieces));
    ZeroPiece last;
    for (ZeroPiece& piece : image.zeropieces) {
      uint64_t step;
      // Only the first piece may have step 0, and no step may wrap past 2^64. This keeps `from`
      // strictly ascending, as the binary search in MapAddress needs.
      if (!r.Number(&step) || (step == 0 && &piece != &image.zeropieces.front()) || step > UINT64_MAX - last.from ||
          !r.Difference(last.shift, &piece.shift))
        return false;
      piece.from = last.from + step;
      last = piece;
    }
  }
  // Leftover bytes make the layout invalid as well.
  return r.p == r.end;
}

// Works in two passes: first it fixes the bases and loads of the new images, then it uses a
// Predictor on them to compare old and new targets and derive the zero pieces.
Layout LayoutFor(const References& old, const unsigned char* oldfile, int64_t oldlength,
                 const std::vector<Image>& fresh, const unsigned char* newfile, const std::vector<Copy>& copies,
                 const PositionMap& map) {
  Layout layout;
  layout.images.resize(old.images.size());
  for (size_t i = 0; i < old.images.size(); i++) {
    // The counterpart is the new image that begins where the old header was mapped to; failing
    // that, the one with the same index. With neither, the image stays undescribed and its old
    // loads remain in use.
    const int64_t base = map.Map(old.images[i].base);
    const Image* found = nullptr;
    for (const Image& image : fresh)
      if (image.base == base) found = &image;
    if (found == nullptr && i < fresh.size()) found = &fresh[i];
    if (found == nullptr) continue;
    NewImage& image = layout.images[i];
    image.described = true;
    image.base = uint64_t(found->base);
    for (const Load& l : found->loads) image.loads.push_back(AsNew(l));
  }
  // Where the references into zero-filled tails went, by the new bytes: per
  // image, (old target, shift) in the order of the old targets.
  std::vector<std::vector<ZeroPiece>> seen(old.images.size());
  // Bases and loads must be in the layout by now, because ZeroFilledTarget turns new positions
  // into addresses through them. It does not consult the zero pieces, which are still empty.
  const Predictor predictor(oldfile, oldlength, old, map, layout);
  for (const Copy& copy : copies) {
    // Relies on old.sites being sorted by position.
    const auto site = std::lower_bound(old.sites.begin(), old.sites.end(), copy.oldstart,
                                       [](const Site& s, int64_t p) { return int64_t(s.position) < p; });
    for (auto s = site; s != old.sites.end() && int64_t(s->position) < copy.oldstart + copy.length; ++s) {
      const KindInfo& info = KindsOf(old.images[s->image].machine, s->kind);
      // A field that sticks out of the copy has no complete counterpart at the matching place in
      // the new file.
      if (int64_t(s->position) + info.width > copy.oldstart + copy.length) continue;
      uint64_t target, moved;
      if (!predictor.ZeroFilledTarget(*s, copy.newstart - copy.oldstart, newfile + copy.newstart +
                                                                              (int64_t(s->position) - copy.oldstart),
                                      &target, &moved))
        continue;
      // A move to a lower address gives a wrapped shift, which MapAddress undoes by wrapping
      // again.
      seen[s->image].push_back(ZeroPiece{target, moved - target});
    }
  }
  // Per target, the shift most of its references say (references copied
  // with the wrong alignment say others); a piece begins where that shift
  // changes, when two references at least say the new one.
  for (size_t i = 0; i < old.images.size(); i++) {
    std::vector<ZeroPiece>& seenhere = seen[i];
    if (!layout.images[i].described || seenhere.empty()) continue;
    // Puts equal (target, shift) pairs side by side, so votes can be counted as runs.
    std::sort(seenhere.begin(), seenhere.end(), [](const ZeroPiece& a, const ZeroPiece& b) {
      return a.from != b.from ? a.from < b.from : a.shift < b.shift;
    });
    struct Said {
      ZeroPiece piece;
      size_t count;
    };
    std::vector<Said> said;
    for (size_t k = 0; k < seenhere.size();) {
      size_t best = k, bestcount = 0;
      size_t j = k;
      while (j < seenhere.size() && seenhere[j].from == seenhere[k].from) {
        size_t e = j;
        while (e < seenhere.size() && seenhere[e].from == seenhere[j].from && seenhere[e].shift == seenhere[j].shift) e++;
        // The strict comparison leaves a tie with the smallest shift. Shifts 16, 16 and 32 for one
        // target give 16 with a count of 2.
        if (e - j > bestcount) best = j, bestcount = e - j;
        j = e;
      }
      said.push_back(Said{seenhere[best], bestcount});
      k = j;
    }
    std::vector<ZeroPiece>& pieces = layout.images[i].zeropieces;
    for (size_t k = 0; k < said.size(); k++) {
      if (!pieces.empty() && pieces.back().shift == said[k].piece.shift) continue;
      // A lone reference counts when the next target agrees with it. Given targets 100 (shift 8,
      // three votes), 120 (shift 40, one) and 140 (shift 8, two), 120 is passed over and a single
      // piece from 100 remains.
      if (said[k].count >= 2 || (k + 1 < said.size() && said[k + 1].piece.shift == said[k].piece.shift))
        pieces.push_back(said[k].piece);
    }
  }
  return layout;
}

// Loads are paired by index. It fails when the described new image has fewer loads than the old
// one; an undescribed image stands in for itself.
bool Predictor::NewLoadOf(size_t image, int load, uint64_t* base, NewLoad* newload) const {
  const Image& old = refs_.images[image];
  if (image < layout_.images.size() && layout_.images[image].described) {
    const NewImage& described = layout_.images[image];
    if (size_t(load) >= described.loads.size()) return false;
    *base = described.base;
    *newload = described.loads[size_t(load)];
    return true;
  }
  *base = uint64_t(old.base);
  *newload = AsNew(old.loads[size_t(load)]);
  return true;
}

// Converts a new file position through the load that held the site in the old image. With base 0,
// load offset 0x1000 and vaddr 0x401000, position 0x1234 becomes 0x401234.
bool Predictor::NewAddress(size_t image, int load, int64_t newposition, uint64_t* vaddr) const {
  uint64_t base;
  NewLoad l;
  if (!NewLoadOf(image, load, &base, &l)) return false;
  *vaddr = l.vaddr + (uint64_t(newposition) - base - l.offset);
  return true;
}

// The first old load that holds the address decides the outcome, even if it then fails.
// File-backed bytes follow the position map; the zero-filled tail has no file positions and needs
// rules of its own.
bool Predictor::MapAddress(size_t image, uint64_t vaddr, uint64_t* mapped) const {
  const Image& old = refs_.images[image];
  for (size_t k = 0; k < old.loads.size(); k++) {
    const Load& l = old.loads[k];
    // Equality with memsz is let through so that an end pointer still maps. If another load starts
    // right there, the earlier one in header order wins.
    if (vaddr < l.vaddr || vaddr - l.vaddr > l.memsz) continue;
    const uint64_t into = vaddr - l.vaddr;
    if (into < uint64_t(l.filesz)) {
      const int64_t position = old.base + l.offset + int64_t(into);
      return NewAddress(image, int(k), map_.Map(position), mapped);
    }
    // The zero-filled tail (or the end): as the last zero piece at or below
    // it, else as far behind the new load's file bytes as behind the old
    // one's.
    if (image < layout_.images.size() && layout_.images[image].described) {
      const std::vector<ZeroPiece>& pieces = layout_.images[image].zeropieces;
      const auto above = std::upper_bound(pieces.begin(), pieces.end(), vaddr,
                                          [](uint64_t v, const ZeroPiece& p) { return v < p.from; });
      // Addresses below the first zero piece fall through to the distance rule. An address 0x40
      // behind the old file bytes goes, with a new vaddr of 0x3000 and filesz of 0x180, to 0x31c0.
      if (above != pieces.begin()) {
        *mapped = vaddr + std::prev(above)->shift;
        return true;
      }
    }
    uint64_t base;
    NewLoad n;
    if (!NewLoadOf(image, int(k), &base, &n)) return false;
    *mapped = n.vaddr + n.filesz + (into - uint64_t(l.filesz));
    return true;
  }
  return false;
}

// The site itself moves by `shift`, that of the copy being made, while its target moves by the
// position map; the two can differ. `field` is written only on success and takes as many bytes as
// the site's kind is wide.
bool Predictor::Predicted(const Site& site, int64_t shift, unsigned char* field) const {
  const size_t image = site.image;
  const Anchors& anchors = refs_.anchors[image];
  const unsigned char* bytes = old_ + site.position;
  const Form form = KindsOf(refs_.images[image].machine, site.kind).form;
  switch (form) {
    case Form::Relative32:
    case Form::FieldRelative32: {
      uint64_t at;
      int load;
      if (!SiteAddress(refs_, site, &at, &load)) return false;
      // Relative32 counts from behind the field and the `tail` bytes after it, FieldRelative32
      // from the field's own first byte.
      const uint64_t end = form == Form::Relative32 ? 4 + uint64_t(site.tail) : 0;
      uint64_t target, newat;
      if (!MapAddress(image, at + end + uint64_t(int64_t(int32_t(Le32(bytes)))), &target) ||
          !NewAddress(image, load, int64_t(site.position) + shift, &newat))
        return false;
      // A field at 0x1000 with tail 0 and value 0xfc targets 0x1100. If the field moves to 0x1010
      // and the target to 0x1130, the new value is 0x1130 - 0x1014 = 0x11c.
      const int64_t value = int64_t(target - (newat + end));
      if (value < INT32_MIN || value > INT32_MAX) return false;
      PutLe32(field, uint32_t(value));
      return true;
    }
    case Form::Absolute64: {
      uint64_t target;
      // The value is the target itself, so where the site moves does not matter.
      if (!MapAddress(image, Le64(bytes), &target)) return false;
      PutLe64(field, target);
      return true;
    }
    case Form::HeaderRelative32: {
      if (!anchors.hasheader) return false;
      uint64_t target, header;
      // Both the target and the header it is measured from are mapped, as either may have moved.
      if (!MapAddress(image, anchors.header + uint64_t(int64_t(int32_t(Le32(bytes)))), &target) ||
          !MapAddress(image, anchors.header, &header))
        return false;
      const int64_t value = int64_t(target - header);
      if (value < INT32_MIN || value > INT32_MAX) return false;
      PutLe32(field, uint32_t(value));
      return true;
    }
    case Form::TableRelative32: {
      // The base is the last table starting at or before the site, so refs_.tables must be
      // ascending. Its entries are file positions, hence the conversion to an address below.
      const auto above = std::upper_bound(refs_.tables.begin(), refs_.tables.end(), site.position);
      if (above == refs_.tables.begin()) return false;
      uint64_t base, target, newbase;
      if (!AddressOf(refs_.images[image], int64_t(*std::prev(above)), &base) ||
          !MapAddress(image, base + uint64_t(int64_t(int32_t(Le32(bytes)))), &target) ||
          !MapAddress(image, base, &newbase))
        return false;
      const int64_t value = int64_t(target - newbase);
      if (value < INT32_MIN || value > INT32_MAX) return false;
      PutLe32(field, uint32_t(value));
      return true;
    }
    case Form::BackRelative32: {
      uint64_t at, target, newat;
      int load;
      // The stored distance is unsigned and points backwards, so a target that ends up above the
      // field cannot be expressed.
      if (!SiteAddress(refs_, site, &at, &load) || !MapAddress(image, at - Le32(bytes), &target) ||
          !NewAddress(image, load, int64_t(site.position) + shift, &newat) || newat < target ||
          newat - target > UINT32_MAX)
        return false;
      PutLe32(field, uint32_t(newat - target));
      return true;
    }
    case Form::StringOffset32: {
      const bool dynamic = site.kind == Kind::DynamicName;
      const int64_t table = dynamic ? anchors.dynstr : anchors.strtab;
      const int64_t size = dynamic ? anchors.dynstrsize : anchors.strtabsize;
      const uint32_t value = Le32(bytes);
      if (table < 0 || int64_t(value) >= size) return false;
      // Works on file positions, without addresses. If the table moves from 1000 to 1200 and the
      // string at 1050 to 1258, offset 50 becomes 58.
      const int64_t moved = map_.Map(table + int64_t(value)) - map_.Map(table);
      if (moved < 0 || moved > int64_t(UINT32_MAX)) return false;
      PutLe32(field, uint32_t(moved));
      return true;
    }
  }
  return false;
}

// Fills `out` with the prediction for old bytes [at, at + n) of the copy. Chunks may cut through
// fields, since a field is always computed whole and then clipped. `fresh`, the new bytes for the
// same range, is read only when there is a tally.
void Predictor::Predict(const Copy& copy, int64_t at, size_t n, unsigned char* out, const unsigned char* fresh,
                        Tally* tally) const {
  if (n > 0) memcpy(out, old_ + at, n);
  const std::vector<Site>& sites = refs_.sites;
  if (sites.empty()) return;
  const int64_t end = at + int64_t(n);
  const int64_t copyend = copy.oldstart + copy.length;
  const int64_t shift = copy.newstart - copy.oldstart;
  // Fields are 8 bytes at most: the first that can reach into [at, end).
  auto s = std::lower_bound(sites.begin(), sites.end(), at - 7,
                            [](const Site& site, int64_t p) { return int64_t(site.position) < p; });
  for (; s != sites.end() && int64_t(s->position) < end; ++s) {
    const int64_t position = s->position;
    const int width = KindsOf(refs_.images[s->image].machine, s->kind).width;
    // Skips fields that end before the chunk, and those not wholly inside the copy, whose
    // remaining bytes do not move along with it.
    if (position + width <= at || position < copy.oldstart || position + width > copyend) continue;
    unsigned char field[8];
    const bool predicted = Predicted(*s, shift, field);
    if (predicted) {
      // For a chunk [100, 164) and an 8-byte field at 96, bytes 4 to 7 of the field go to the
      // first four of `out`.
      const int64_t from = std::max(position, at), to = std::min(position + width, end);
      memcpy(out + (from - at), field + (from - position), size_t(to - from));
    }
    // Counted where the field begins, so that a field cut by a chunk's end is
    // counted once.
    if (tally != nullptr && position >= at) {
      tally->sites[int(s->kind)]++;
      const unsigned char* expected = fresh + (position - at);
      // A field running past the chunk counts as a site but not as right, because `fresh` is
      // compared only up to `end`. Without a prediction, the unchanged old bytes are what gets
      // judged.
      if (position + width <= end &&
          memcmp(predicted ? field : old_ + position, expected, size_t(width)) == 0)
        tally->right[int(s->kind)]++;
    }
  }
}

// The counterpart of Predicted: instead of computing the new field, it reads it at `now` and
// reports the address it refers to, beside the old one. Forms relative to a header, a table or a
// string table yield false.
bool Predictor::Observed(const Site& site, int64_t shift, const unsigned char* now, uint64_t* target,
                         uint64_t* moved) const {
  const size_t image = site.image;
  const unsigned char* bytes = old_ + site.position;
  const Form form = KindsOf(refs_.images[image].machine, site.kind).form;
  if (form == Form::Relative32 || form == Form::FieldRelative32) {
    uint64_t at, newat;
    int load;
    if (!SiteAddress(refs_, site, &at, &load) || !NewAddress(image, load, int64_t(site.position) + shift, &newat))
      return false;
    const uint64_t end = form == Form::Relative32 ? 4 + uint64_t(site.tail) : 0;
    *target = at + end + uint64_t(int64_t(int32_t(Le32(bytes))));
    *moved = newat + end + uint64_t(int64_t(int32_t(Le32(now))));
    return true;
  }
  if (form == Form::Absolute64) {
    *target = Le64(bytes);
    *moved = Le64(now);
    return true;
  }
  if (form == Form::BackRelative32) {
    uint64_t at, newat;
    int load;
    if (!SiteAddress(refs_, site, &at, &load) || !NewAddress(image, load, int64_t(site.position) + shift, &newat))
      return false;
    *target = at - Le32(bytes);
    *moved = newat - Le32(now);
    return true;
  }
  return false;
}

// Uses the same load choice and bounds as MapAddress, so the shifts learned here concern the
// addresses that the zero pieces later serve. `target` and `moved` may be set even when the result
// is false.
bool Predictor::ZeroFilledTarget(const Site& site, int64_t shift, const unsigned char* now, uint64_t* target,
                                 uint64_t* moved) const {
  if (!Observed(site, shift, now, target, moved)) return false;
  for (const Load& l : refs_.images[site.image].loads)
    if (*target >= l.vaddr && *target - l.vaddr <= l.memsz) return *target - l.vaddr >= uint64_t(l.filesz);
  return false;
}

// Predicts the whole old file in place, without a copy: sites take their shift from the map, yet
// the bytes stay at their old positions. `out` needs room for oldlength_ bytes.
void Predictor::PredictAll(unsigned char* out) const {
  if (oldlength_ > 0) memcpy(out, old_, size_t(oldlength_));
  for (const Site& site : refs_.sites) {
    unsigned char field[8];
    const int64_t position = site.position;
    if (Predicted(site, map_.Map(position) - position, field))
      memcpy(out + position, field, KindsOf(refs_.images[site.image].machine, site.kind).width);
  }
}

}  // namespace lum::exe
