#include "anchors.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_map>

namespace lumdelta {

namespace {

namespace exe = lum::exe;

// A stretch whose old and new places the files state: file positions. Of
// two that overlap in the new file, the one of the lower rank is taken.
struct Extent {
  int64_t oldstart, newstart, size;
  int rank;  // 0: where references say a function went; 1: a symbol; 2: an FDE's; 3: a jump table's
};

// The file position of [vaddr, vaddr + size) of `image` when a load holds
// all of it, else -1.
int64_t Whole(const exe::Image& image, uint64_t vaddr, uint64_t size) {
  if (size == 0 || size > (uint64_t(1) << 31)) return -1;
  const int64_t at = exe::FilePositionOf(image, vaddr);
  if (at < 0 || exe::FilePositionOf(image, vaddr + size - 1) != at + int64_t(size) - 1) return -1;
  return at;
}

// The addresses the found copies' references to old functions (or jump
// tables: `starts`, ascending) say those went to, per image: (old start,
// new start), the new start being the one most references say, where at
// least `least` say it and twice as many as say any other (references
// copied out of line, a table that gained an entry, say others). Functions
// that look alike (small ones of the same bytes) are told apart only by who
// refers to them.
std::vector<std::pair<uint64_t, uint64_t>> Referred(const exe::References& old, size_t image,
                                                    const std::vector<uint64_t>& starts,
                                                    const exe::Predictor& predictor, const CompactStreams& found,
                                                    const Image& fresh, size_t least) {
  std::vector<std::pair<uint64_t, uint64_t>> said;
  for (const exe::Copy& copy : found.copies) {
    auto s = std::lower_bound(old.sites.begin(), old.sites.end(), copy.oldstart,
                              [](const exe::Site& site, int64_t p) { return int64_t(site.position) < p; });
    for (; s != old.sites.end() && int64_t(s->position) < copy.oldstart + copy.length; ++s) {
      if (s->image != image ||
          int64_t(s->position) + exe::KindsOf(old.images[image].machine, s->kind).width > copy.oldstart + copy.length)
        continue;
      uint64_t target, moved;
      if (predictor.Observed(*s, copy.newstart - copy.oldstart,
                             fresh.bytes + copy.newstart + (int64_t(s->position) - copy.oldstart), &target, &moved) &&
          std::binary_search(starts.begin(), starts.end(), target))
        said.emplace_back(target, moved);
    }
  }
  std::sort(said.begin(), said.end());
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (size_t k = 0; k < said.size();) {
    size_t j = k, best = k, bestcount = 0, second = 0;
    while (j < said.size() && said[j].first == said[k].first) {
      size_t e = j;
      while (e < said.size() && said[e] == said[j]) e++;
      if (e - j > bestcount) {
        second = bestcount;
        best = j, bestcount = e - j;
      } else if (e - j > second) {
        second = e - j;
      }
      j = e;
    }
    if (bestcount >= least && bestcount >= 2 * second) out.push_back(said[best]);
    k = j;
  }
  return out;
}

void Extents(const Sources& sources, const exe::References& refs, size_t image, const exe::Image& now,
             const exe::PositionMap& map, const exe::Predictor& predictor, const CompactStreams& found,
             std::vector<Extent>& out) {
  const Image& old = sources.oldfile;
  const Image& fresh = sources.newfile;
  const exe::Image& was = refs.images[image];
  auto add = [&](uint64_t from, uint64_t to, uint64_t size, int rank) {
    const int64_t a = Whole(was, from, size), b = Whole(now, to, size);
    if (a >= 0 && b >= 0) out.push_back(Extent{a, b, int64_t(size), rank});
  };
  // Functions: where their references say they went; else an FDE that the
  // copies took to an FDE of the same range.
  const std::vector<exe::Function> olds = exe::FunctionsOf(old.bytes, old.length, was);
  std::vector<uint64_t> starts;
  for (const exe::Function& f : olds) starts.push_back(f.start);
  std::sort(starts.begin(), starts.end());
  const std::vector<std::pair<uint64_t, uint64_t>> referred = Referred(refs, image, starts, predictor, found, fresh, 2);
  std::vector<exe::Function> news = exe::FunctionsOf(fresh.bytes, fresh.length, now);
  std::sort(news.begin(), news.end(), [](const exe::Function& a, const exe::Function& b) { return a.record < b.record; });
  for (const exe::Function& f : olds) {
    const auto r = std::lower_bound(referred.begin(), referred.end(), std::make_pair(f.start, uint64_t(0)));
    if (r != referred.end() && r->first == f.start) {
      add(f.start, r->second, f.size, 0);
      continue;
    }
    const int64_t record = map.Map(f.record);
    const auto n = std::lower_bound(news.begin(), news.end(), record,
                                    [](const exe::Function& g, int64_t r) { return g.record < r; });
    if (n != news.end() && n->record == record && n->size == f.size) add(f.start, n->start, f.size, 2);
  }
  // Jump tables: where the code that loads them says they went. Their
  // entries look alike, so a walk may well take them a few entries off.
  std::vector<std::pair<uint64_t, uint64_t>> tables;  // address, bytes
  for (uint32_t position : refs.tables) {
    uint64_t vaddr;
    if (!exe::AddressOf(was, position, &vaddr)) continue;
    auto s = std::lower_bound(refs.sites.begin(), refs.sites.end(), position,
                              [](const exe::Site& site, uint32_t p) { return site.position < p; });
    uint64_t bytes = 0;
    for (; s != refs.sites.end() && s->kind == exe::Kind::SwitchEntry && s->image == image &&
           s->position == position + bytes;
         ++s)
      bytes += 4;
    if (bytes > 0) tables.emplace_back(vaddr, bytes);
  }
  std::sort(tables.begin(), tables.end());
  starts.clear();
  for (const auto& t : tables) starts.push_back(t.first);
  // One lea loads a switch's table.
  for (const auto& [from, to] : Referred(refs, image, starts, predictor, found, fresh, 1)) {
    const auto t = std::lower_bound(tables.begin(), tables.end(), std::make_pair(from, uint64_t(0)));
    add(from, to, t->second, 3);
  }
  // Objects and functions of a name found once in each file, of one size.
  std::unordered_map<std::string_view, exe::Symbol> named;
  std::unordered_map<std::string_view, int> seen;
  for (const exe::Symbol& s : exe::SymbolsOf(old.bytes, was)) {
    if (seen[s.name]++ == 0)
      named.emplace(s.name, s);
    else
      named.erase(s.name);
  }
  seen.clear();
  std::vector<exe::Symbol> symbols = exe::SymbolsOf(fresh.bytes, now);
  for (const exe::Symbol& s : symbols) seen[s.name]++;
  std::vector<unsigned char> predicted;
  // Objects may overlap (symbols may lie): their cuts together read at most
  // twice the new file.
  int64_t budget = 2 * fresh.length;
  for (const exe::Symbol& s : symbols) {
    const auto o = named.find(s.name);
    if (o == named.end() || seen[s.name] != 1) continue;
    if (o->second.size == s.size) {
      add(o->second.value, s.value, s.size, 1);
      continue;
    }
    // One that grew or shrank (a vtable whose class gained a virtual
    // function): its start from the old start, its end from the old end,
    // cut where that makes the fewest bytes other than predicted.
    const int64_t a = Whole(was, o->second.value, o->second.size), b = Whole(now, s.value, s.size);
    if (a < 0 || b < 0) continue;
    const int64_t was_size = int64_t(o->second.size), now_size = int64_t(s.size), grown = now_size - was_size;
    budget -= was_size + now_size;
    if (budget < 0) break;
    predicted.resize(size_t(was_size));
    predictor.Predict(exe::Copy{a, b, was_size}, a, size_t(was_size), predicted.data());
    const unsigned char* n = fresh.bytes + b;
    // Cuts k in [lowest, highest]: [0, k) from old [0, k), [k, now) from
    // old [k - grown, was).
    const int64_t lowest = std::max<int64_t>(0, grown), highest = std::min(now_size, was_size);
    if (lowest > highest) continue;
    int64_t misses = 0;  // the cut at `lowest`: everything from the end
    for (int64_t i = lowest; i < now_size; i++) misses += n[i] != predicted[size_t(i - grown)];
    int64_t best = misses, cut = lowest;
    for (int64_t k = lowest; k < highest; k++) {
      // Byte k moves from the end's copy to the start's.
      misses += int64_t(n[k] != predicted[size_t(k)]) - int64_t(n[k] != predicted[size_t(k - grown)]);
      if (misses < best) best = misses, cut = k + 1;
    }
    if (cut > 0) out.push_back(Extent{a, b, cut, 1});
    if (cut < now_size) out.push_back(Extent{a + cut - grown, b + cut, now_size - cut, 1});
  }
}

// The new bytes of [from, from + n) that come out other than as they are
// when made by `copy` (from its old bytes at `at`, predicted).
int64_t Misses(const Sources& sources, const exe::Predictor& predictor, const exe::Copy& copy, int64_t at, int64_t n,
               std::vector<unsigned char>& buffer) {
  buffer.resize(size_t(n));
  predictor.Predict(copy, at, size_t(n), buffer.data());
  const unsigned char* now = sources.newfile.bytes + copy.newstart + (at - copy.oldstart);
  int64_t misses = 0;
  for (int64_t i = 0; i < n; i++) misses += buffer[size_t(i)] != now[i];
  return misses;
}

}  // namespace

std::vector<GivenPiece> AnchorExtents(const Sources& sources, const exe::References& old,
                                      const std::vector<exe::Image>& fresh, const exe::Layout& layout,
                                      const exe::PositionMap& map, const exe::Predictor& predictor,
                                      const CompactStreams& found) {
  std::vector<Extent> extents;
  for (size_t i = 0; i < old.images.size() && i < layout.images.size(); i++) {
    if (!layout.images[i].described) continue;
    for (const exe::Image& image : fresh)
      if (uint64_t(image.base) == layout.images[i].base)
        Extents(sources, old, i, image, map, predictor, found, extents);
  }
  std::stable_sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.rank < b.rank; });

  std::vector<GivenPiece> pieces;
  std::vector<unsigned char> buffer;
  const std::vector<CompactStep>& steps = found.list;
  std::map<int64_t, int64_t> taken;  // new stretches taken: start to end
  // Extents that are not taken may overlap (the tables may lie): what they
  // are measured over comes to at most four times the new file.
  int64_t budget = 4 * sources.newfile.length;
  for (const Extent& e : extents) {
    const int64_t end = e.newstart + e.size;
    auto next = taken.lower_bound(e.newstart);
    if ((next != taken.end() && next->first < end) || (next != taken.begin() && std::prev(next)->second > e.newstart))
      continue;
    budget -= 2 * e.size;
    if (budget < 0) break;
    // What the found steps cost there, and whether one copy already takes
    // the whole extent from its own bytes.
    int64_t cost = 0;
    bool own = false;
    auto k = std::upper_bound(steps.begin(), steps.end(), int32_t(e.newstart),
                              [](int32_t p, const CompactStep& s) { return p < s.newstart; });
    if (k != steps.begin()) --k;
    for (; k != steps.end() && k->newstart < end; ++k) {
      const int64_t copyend = int64_t(k->newstart) + k->copy;
      const int64_t from = std::max<int64_t>(k->newstart, e.newstart), to = std::min(copyend, end);
      if (from < to) {
        const exe::Copy copy{k->oldstart, k->newstart, k->copy};
        cost += Misses(sources, predictor, copy, k->oldstart + (from - k->newstart), to - from, buffer);
        own |= from == e.newstart && to == end && int64_t(k->oldstart) - k->newstart == e.oldstart - e.newstart;
      }
      const int64_t lfrom = std::max(copyend, e.newstart), lto = std::min(copyend + k->literal, end);
      if (lfrom < lto) cost += lto - lfrom;
    }
    // Taken either way: a stretch already made from its own bytes keeps
    // others out as well.
    if (!own) {
      const exe::Copy copy{e.oldstart, e.newstart, e.size};
      if (Misses(sources, predictor, copy, e.oldstart, e.size, buffer) > cost) continue;
      pieces.push_back(GivenPiece{int32_t(e.newstart), int32_t(e.size), int32_t(e.oldstart)});
    }
    taken.emplace(e.newstart, end);
  }
  std::sort(pieces.begin(), pieces.end(), [](const GivenPiece& a, const GivenPiece& b) { return a.newstart < b.newstart; });
  return pieces;
}

}  // namespace lumdelta
