#include "references.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "littleendian.h"
#include "sidebyside.h"
#include "x86.h"

namespace lum::exe {

namespace {

// x86-64's references.
constexpr KindInfo X86_64Kinds[KindCount] = {
    {Form::Relative32, 4, "branches"},
    {Form::Relative32, 4, "rip operands"},
    {Form::Absolute64, 8, "relocated words"},
    {Form::Absolute64, 8, "relocation offsets"},
    {Form::Absolute64, 8, "relocation addends"},
    {Form::Absolute64, 8, "relr addresses"},
    {Form::Absolute64, 8, "symbol values"},
    {Form::StringOffset32, 4, "dynamic symbol names"},
    {Form::StringOffset32, 4, "symbol names"},
    {Form::Absolute64, 8, "dynamic pointers"},
    {Form::FieldRelative32, 4, "unwind pointers"},
    {Form::HeaderRelative32, 4, "unwind table"},
    {Form::TableRelative32, 4, "jump tables"},
    {Form::BackRelative32, 4, "unwind CIE pointers"},
};

// x86-64's relocation types whose word holds an address in the file.
constexpr uint32_t Reloc64 = 1, RelocGlobDat = 6, RelocJumpSlot = 7, RelocRelative = 8, RelocIRelative = 37;

// ELF numbers of the tables read here.
constexpr uint64_t TagPointers[] = {
    3,           // DT_PLTGOT
    4,           // DT_HASH
    5,           // DT_STRTAB
    6,           // DT_SYMTAB
    7,           // DT_RELA
    12,          // DT_INIT
    13,          // DT_FINI
    17,          // DT_REL
    21,          // DT_DEBUG
    23,          // DT_JMPREL
    25,          // DT_INIT_ARRAY
    26,          // DT_FINI_ARRAY
    32,          // DT_PREINIT_ARRAY
    36,          // DT_RELR
    0x6ffffef5,  // DT_GNU_HASH
    0x6ffffff0,  // DT_VERSYM
    0x6ffffffc,  // DT_VERDEF
    0x6ffffffe,  // DT_VERNEED
};
constexpr uint32_t SymbolTls = 6;
constexpr uint32_t SectionUndefined = 0, SectionAbsolute = 0xfff1;
// Pointer encodings of call frame information: pc-relative signed 4 bytes.
constexpr uint8_t EncodingPcrelSdata4 = 0x1b, EncodingIndirectPcrelSdata4 = 0x9b, EncodingDatarelSdata4 = 0x3b,
                  EncodingUdata4 = 0x03;

// What one image's finders share: the file, the image, and the sites found:
// those in the part read (`out`), and the words its relocations fill
// (`slots`), which lie elsewhere; each comes out mostly in file order.
struct Finder {
  const unsigned char* bytes;
  int64_t length;
  const Image& image;
  uint16_t index;
  std::vector<Site>& out;
  std::vector<Site>* slots = nullptr;  // null: into `out`

  // The address of a file position, or false.
  bool Address(int64_t position, uint64_t* vaddr) const { return AddressOf(image, position, vaddr); }

  void Add(int64_t position, Kind kind, uint8_t tail = 0) {
    out.push_back(Site{uint32_t(position), kind, tail, index});
  }

  // A 4-byte field at `position` relative to its address + `end` (4 + tail
  // for an instruction's field, 0 for data), kept when its target lies in
  // the image.
  void Relative(int64_t position, Kind kind, uint8_t tail, uint64_t end) {
    uint64_t at;
    if (position < 0 || position > length - 4 || !Address(position, &at)) return;
    const int64_t value = int32_t(Le32(bytes + position));
    if (Maps(image, at + end + uint64_t(value))) Add(position, kind, tail);
  }
  void Unwind(int64_t position) { Relative(position, Kind::UnwindPointer, 0, 0); }

  // A 4-byte distance back from the field at `position` to `target`, kept
  // when both lie in the image.
  void Back(int64_t position, int64_t target, Kind kind) {
    uint64_t at, to;
    if (position < 0 || position > length - 4 || !Address(position, &at) || !Address(target, &to)) return;
    Add(position, kind);
  }

  // An 8-byte address at `position`, kept when it lies in the image.
  void Absolute(int64_t position, Kind kind) {
    if (position < 0 || position > length - 8) return;
    if (Maps(image, Le64(bytes + position))) Add(position, kind);
  }

  // The word an address names, when the file holds it: a relocation fills it.
  void Slot(uint64_t vaddr) {
    const int64_t at = FilePositionOf(image, vaddr);
    if (at < 0 || FilePositionOf(image, vaddr + 7) != at + 7 || at > length - 8 || !Maps(image, Le64(bytes + at)))
      return;
    (slots != nullptr ? *slots : out).push_back(Site{uint32_t(at), Kind::RelocatedSlot, 0, index});
  }
};

void FindRela(Finder& f, const Part& part) {
  const int64_t start = f.image.base + part.offset;
  for (int64_t e = 0; e + 24 <= part.size; e += 24) {
    const unsigned char* r = f.bytes + start + e;
    const uint64_t offset = Le64(r), info = Le64(r + 8);
    const uint32_t type = uint32_t(info);
    f.Absolute(start + e, Kind::RelocationOffset);
    if (type == RelocRelative || type == RelocIRelative) f.Absolute(start + e + 16, Kind::RelocationAddend);
    if (type == RelocRelative || type == RelocIRelative || type == RelocJumpSlot || type == RelocGlobDat ||
        type == Reloc64)
      f.Slot(offset);
  }
}

void FindRelr(Finder& f, const Part& part) {
  const int64_t start = f.image.base + part.offset;
  uint64_t next = 0;  // the word the next bitmap's first bit names
  for (int64_t e = 0; e + 8 <= part.size; e += 8) {
    const uint64_t v = Le64(f.bytes + start + e);
    if ((v & 1) == 0) {
      // Addresses ascend, so every word is named once at most: one that
      // goes back ends the table.
      if (v < next) break;
      f.Absolute(start + e, Kind::RelrAddress);
      f.Slot(v);
      next = v + 8;
    } else {
      for (int bit = 1; bit < 64; bit++)
        if ((v >> bit) & 1) f.Slot(next + uint64_t(bit - 1) * 8);
      next += 63 * 8;
    }
  }
}

void FindSymbols(Finder& f, const Part& part, Kind name) {
  const int64_t start = f.image.base + part.offset;
  const int64_t strings = part.strings >= 0 ? f.image.parts[size_t(part.strings)].size : 0;
  for (int64_t e = 0; e + 24 <= part.size; e += 24) {
    const unsigned char* s = f.bytes + start + e;
    const uint32_t stname = Le32(s), shndx = Le16(s + 6);
    if (stname != 0 && int64_t(stname) < strings) f.Add(start + e, name);
    if (shndx != SectionUndefined && shndx != SectionAbsolute && (s[4] & 0xf) != SymbolTls)
      f.Absolute(start + e + 8, Kind::SymbolValue);
  }
}

void FindDynamic(Finder& f, const Part& part) {
  const int64_t start = f.image.base + part.offset;
  for (int64_t e = 0; e + 16 <= part.size; e += 16) {
    const uint64_t tag = Le64(f.bytes + start + e);
    if (tag == 0) break;
    if (std::find(std::begin(TagPointers), std::end(TagPointers), tag) != std::end(TagPointers))
      f.Absolute(start + e + 8, Kind::DynamicPointer);
  }
}

// An unsigned LEB128 number of [p, end), or false when it does not end there
// or has more than 64 bits.
bool Uleb(const unsigned char*& p, const unsigned char* end, uint64_t* v) {
  uint64_t value = 0;
  for (int shift = 0; p < end; shift += 7) {
    const unsigned char byte = *p++;
    if (shift < 64) value |= uint64_t(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      *v = value;
      return true;
    }
    if (shift >= 63) return false;
  }
  return false;
}

// The bytes a pointer of call frame information takes in `encoding`, 0 when
// unknown.
int PointerSize(uint8_t encoding) {
  switch (encoding & 0x0f) {
    case 0x00: return 8;  // absolute, the address size
    case 0x02: case 0x0a: return 2;
    case 0x03: case 0x0b: return 4;
    case 0x04: case 0x0c: return 8;
  }
  return 0;
}

// What an FDE needs of its CIE.
struct Cie {
  int64_t position;  // the record's first byte
  uint8_t fde = 0;   // FDE pointer encoding
  uint8_t lsda = 0xff;
  bool augmented = false;  // 'z': FDEs carry augmentation data
};

// Reads a CIE's augmentation (the record's bytes from its version on).
bool ReadCie(Finder& f, const unsigned char* p, const unsigned char* end, Cie* cie) {
  if (p >= end) return false;
  const uint8_t version = *p++;
  const unsigned char* augmentation = p;
  while (p < end && *p != 0) p++;
  if (p >= end) return false;
  const unsigned char* augend = p++;
  uint64_t skip;
  if (!Uleb(p, end, &skip)) return false;  // code alignment
  if (!Uleb(p, end, &skip)) return false;  // data alignment (signed, read as bits)
  if (version == 1) {
    if (p >= end) return false;
    p++;
  } else if (!Uleb(p, end, &skip)) {
    return false;
  }
  if (augmentation == augend || *augmentation != 'z') return true;
  cie->augmented = true;
  uint64_t datalength;
  if (!Uleb(p, end, &datalength)) return false;
  for (const unsigned char* a = augmentation + 1; a < augend; a++) {
    if (*a == 'L' || *a == 'R') {
      if (p >= end) return false;
      (*a == 'L' ? cie->lsda : cie->fde) = *p++;
    } else if (*a == 'P') {
      if (p >= end) return false;
      const uint8_t encoding = *p++;
      const int size = PointerSize(encoding);
      if (size == 0 || end - p < size) return false;
      if (encoding == EncodingPcrelSdata4 || encoding == EncodingIndirectPcrelSdata4)
        f.Unwind(p - f.bytes);
      p += size;
    } else if (*a != 'S' && *a != 'B') {
      return true;  // an augmentation not known: its data cannot be read past
    }
  }
  return true;
}

void FindEhFrame(Finder& f, const Part& part, std::vector<Function>* functions = nullptr) {
  const unsigned char* start = f.bytes + f.image.base + part.offset;
  const unsigned char* end = start + part.size;
  std::vector<Cie> cies;  // by position, as met
  for (const unsigned char* r = start; end - r >= 8;) {
    uint64_t length = Le32(r);
    const unsigned char* id = r + 4;
    if (length == 0) break;
    if (length == 0xffffffff) {
      if (end - r < 16) break;
      length = Le64(r + 4);
      id = r + 12;
    }
    if (length < 4 || length > uint64_t(end - id)) break;
    const unsigned char* recordend = id + length;
    const uint32_t pointer = Le32(id);
    const int64_t position = r - f.bytes;
    if (pointer == 0) {
      Cie cie{position};
      if (ReadCie(f, id + 4, recordend, &cie)) cies.push_back(cie);
    } else if (int64_t(pointer) <= id - f.bytes) {
      const int64_t ciepos = (id - f.bytes) - int64_t(pointer);
      const auto found = std::lower_bound(cies.begin(), cies.end(), ciepos,
                                          [](const Cie& c, int64_t p) { return c.position < p; });
      if (found != cies.end() && found->position == ciepos) {
        f.Back(id - f.bytes, ciepos, Kind::UnwindCie);
        const Cie& cie = *found;
        const unsigned char* p = id + 4;
        const int size = PointerSize(cie.fde);
        if (size > 0 && recordend - p >= 2 * size) {
          if (cie.fde == EncodingPcrelSdata4) {
            f.Unwind(p - f.bytes);
            uint64_t at;
            if (functions != nullptr && f.Address(p - f.bytes, &at))
              functions->push_back(Function{position, at + uint64_t(int64_t(int32_t(Le32(p)))), Le32(p + 4)});
          }
          p += 2 * size;  // start and range
          uint64_t datalength;
          const int lsdasize = PointerSize(cie.lsda);
          if (cie.augmented && cie.lsda != 0xff && Uleb(p, recordend, &datalength) && lsdasize > 0 &&
              recordend - p >= lsdasize && cie.lsda == EncodingPcrelSdata4)
            f.Unwind(p - f.bytes);
        }
      }
    }
    r = recordend;
  }
}

void FindEhFrameHdr(Finder& f, const Part& part, Anchors& anchors) {
  const int64_t start = f.image.base + part.offset;
  const unsigned char* h = f.bytes + start;
  if (part.size < 12 || h[0] != 1) return;
  if (h[1] == EncodingPcrelSdata4) f.Unwind(start + 4);
  uint64_t vaddr;
  if (h[2] != EncodingUdata4 || h[3] != EncodingDatarelSdata4 || !f.Address(start, &vaddr)) return;
  anchors.hasheader = true;
  anchors.header = vaddr;
  const int64_t count = std::min<int64_t>(Le32(h + 8), (part.size - 12) / 8);
  for (int64_t e = 0; e < 2 * count; e++) {
    const int64_t position = start + 12 + 4 * e;
    if (Maps(f.image, vaddr + uint64_t(int64_t(int32_t(Le32(f.bytes + position))))))
      f.Add(position, Kind::UnwindTable);
  }
}

// The instructions of [from, to) of the file, each that begins there
// decoded in turn from `from`, inside a code part that ends at `end`. The
// addresses that a lea of a RIP-relative operand loads go to `loaded`.
void FindCode(Finder& f, int64_t from, int64_t to, int64_t end, std::vector<uint64_t>& loaded) {
  for (int64_t at = from; at < to;) {
    const x86::Instruction insn = x86::Decode(f.bytes + at, size_t(end - at));
    if (insn.field != x86::Field::None) {
      const int64_t field = at + insn.fieldat;
      const size_t sites = f.out.size();
      f.Relative(field, insn.field == x86::Field::Branch ? Kind::Branch : Kind::RipOperand,
                 uint8_t(insn.length - insn.fieldat - 4), uint64_t(insn.length - insn.fieldat));
      // lea: opcode 8D of the one-byte map, the ModRM byte between it and
      // the field.
      const unsigned char* p = f.bytes + at;
      if (insn.field == x86::Field::RipRelative && f.out.size() > sites && insn.fieldat >= 2 &&
          p[insn.fieldat - 2] == 0x8d && (insn.fieldat < 3 || p[insn.fieldat - 3] != 0x0f)) {
        uint64_t address;
        if (f.Address(field, &address))
          loaded.push_back(address + insn.length - insn.fieldat + uint64_t(int64_t(int32_t(Le32(f.bytes + field)))));
      }
    }
    at += insn.length;
  }
}

// Whether file position `position` lies in one of `code` (file ranges,
// ascending).
bool InCode(const std::vector<std::pair<int64_t, int64_t>>& code, int64_t position) {
  auto above = std::upper_bound(code.begin(), code.end(), std::make_pair(position, INT64_MAX));
  return above != code.begin() && position < std::prev(above)->second;
}

// The jump tables at the addresses `loaded` (ascending, each once) of
// image `f`, whose code sections are `code`.
void FindTables(Finder& f, const std::vector<uint64_t>& loaded, const std::vector<std::pair<int64_t, int64_t>>& code,
                std::vector<uint32_t>& tables) {
  // The file positions of the tables: each read once, and only up to the
  // next one, however many addresses name it (loads may map the same bytes
  // twice), so that no byte is read as an entry twice.
  std::vector<int64_t> positions(loaded.size()), starts;  // -1: no table there
  for (size_t t = 0; t < loaded.size(); t++) {
    const int64_t start = FilePositionOf(f.image, loaded[t]);
    positions[t] = start >= 0 && !InCode(code, start) ? start : -1;
    if (positions[t] >= 0) starts.push_back(start);
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  std::vector<bool> read(starts.size(), false);
  for (size_t t = 0; t < loaded.size(); t++) {
    const uint64_t base = loaded[t];
    const int64_t start = positions[t];
    if (start < 0) continue;
    const auto at_start = std::lower_bound(starts.begin(), starts.end(), start);
    const size_t index = size_t(at_start - starts.begin());
    if (read[index]) continue;
    read[index] = true;
    const int64_t stop = index + 1 < starts.size() ? starts[index + 1] : INT64_MAX;
    const uint64_t limit = t + 1 < loaded.size() ? loaded[t + 1] : UINT64_MAX;
    const size_t first = f.out.size();
    for (int64_t k = 0; k < MaxTableEntries; k++) {
      const uint64_t entry = base + uint64_t(k) * 4;
      if (entry >= limit || limit - entry < 4 || start + 4 * k > stop - 4) break;
      const int64_t at = FilePositionOf(f.image, entry);
      if (at != start + 4 * k || FilePositionOf(f.image, entry + 3) != at + 3 || at > f.length - 4) break;
      const int64_t target = FilePositionOf(f.image, base + uint64_t(int64_t(int32_t(Le32(f.bytes + at)))));
      if (target < 0 || !InCode(code, target)) break;
      f.Add(at, Kind::SwitchEntry);
    }
    if (f.out.size() > first) tables.push_back(uint32_t(start));
  }
}

// Sites by position, then kind, tail and image: every field of a site in
// one number, so the order is the same however the sort goes.
uint64_t OrderOf(const Site& s) {
  return uint64_t(s.position) << 32 | uint64_t(s.kind) << 24 | uint64_t(s.tail) << 16 | s.image;
}
struct Before {
  bool operator()(const Site& a, const Site& b) const { return OrderOf(a) < OrderOf(b); }
};

// A piece of work of the finders: a code piece (file bytes [from, to) of a
// code part ending at `end`) or one table part of an image.
struct Task {
  uint16_t image;
  bool code;
  int64_t from, to, end;
  Part part;
  Kind name;  // symbol tables: the kind of their name fields
};

// Sorted runs, `sites` side by side, merged pairwise into one between it
// and a second buffer; each round's merges side by side.
void MergeRuns(std::vector<std::vector<Site>>& runs, int threads, std::vector<Site>& sites) {
  size_t total = 0;
  for (const std::vector<Site>& run : runs) total += run.size();
  std::vector<size_t> bounds{0};
  sites.clear();
  sites.reserve(total);
  for (std::vector<Site>& run : runs) {
    if (run.empty()) continue;
    sites.insert(sites.end(), run.begin(), run.end());
    std::vector<Site>().swap(run);
    bounds.push_back(sites.size());
  }
  std::vector<std::vector<Site>>().swap(runs);
  if (bounds.size() <= 2) return;
  std::vector<Site> other(total);
  while (bounds.size() > 2) {
    const size_t pairs = bounds.size() / 2;  // the last of an odd count alone
    std::vector<size_t> merged{0};
    for (size_t k = 0; k < pairs; k++) merged.push_back(bounds[std::min(2 * k + 2, bounds.size() - 1)]);
    SideBySide(pairs, threads, [&](size_t k, bool) {
      const size_t from = bounds[2 * k], middle = bounds[2 * k + 1], to = merged[k + 1];
      std::merge(sites.begin() + ptrdiff_t(from), sites.begin() + ptrdiff_t(middle), sites.begin() + ptrdiff_t(middle),
                 sites.begin() + ptrdiff_t(to), other.begin() + ptrdiff_t(from), Before());
    });
    sites.swap(other);
    bounds.swap(merged);
  }
}

void Find(const unsigned char* bytes, int64_t length, int threads, References* out) {
  out->images = FindImages(bytes, length);
  out->anchors.assign(out->images.size(), Anchors{});
  // Runs of sites, each sorted by itself, merged at the end.
  std::vector<std::vector<Site>> runs;
  // The anchors first, part by part in order; then the tables and the code
  // side by side.
  std::vector<Task> tasks;
  for (size_t i = 0; i < out->images.size(); i++) {
    const Image& image = out->images[i];
    Anchors& anchors = out->anchors[i];
    for (const Part& part : image.parts) {
      const int64_t start = image.base + part.offset;
      switch (part.role) {
        case Role::Code:
          for (int64_t p = 0; p < part.size; p += CodePiece)
            tasks.push_back(Task{uint16_t(i), true, start + p, start + std::min(part.size, p + CodePiece),
                                 start + part.size, part, Kind::Branch});
          break;
        case Role::DynamicSymbols:
        case Role::Symbols: {
          const bool dynamic = part.role == Role::DynamicSymbols;
          Part named = part;
          if (part.strings >= 0) {
            const Part& strings = image.parts[size_t(part.strings)];
            int64_t& table = dynamic ? anchors.dynstr : anchors.strtab;
            if (table < 0) {
              table = image.base + strings.offset;
              (dynamic ? anchors.dynstrsize : anchors.strtabsize) = strings.size;
            }
            // Names of another string table than the anchor's are left out.
            if (table != image.base + strings.offset) named.strings = -1;
          }
          tasks.push_back(Task{uint16_t(i), false, 0, 0, 0, named, dynamic ? Kind::DynamicName : Kind::StaticName});
          break;
        }
        case Role::EhFrameHdr:
          if (!anchors.hasheader) {
            runs.emplace_back();
            Finder f{bytes, length, image, uint16_t(i), runs.back()};
            FindEhFrameHdr(f, part, anchors);
          }
          break;
        case Role::Rela:
        case Role::Relr:
        case Role::Dynamic:
        case Role::EhFrame: tasks.push_back(Task{uint16_t(i), false, 0, 0, 0, part, Kind::Branch}); break;
        case Role::Strings: break;
      }
    }
  }
  // Each task's sites in the part it reads, and apart from them the words
  // its relocations fill, which lie elsewhere: each comes out mostly in
  // file order.
  std::vector<std::vector<Site>> found(tasks.size()), slots(tasks.size());
  std::vector<std::vector<uint64_t>> loaded(tasks.size());
  std::atomic<bool> failed{false};
  SideBySide(tasks.size(), threads, [&](size_t k, bool) {
    try {
      const Task& t = tasks[k];
      Finder f{bytes, length, out->images[t.image], t.image, found[k], &slots[k]};
      if (t.code) {
        // About one site in 16 bytes of code, reserved untouched: the run
        // seldom moves as it grows.
        found[k].reserve(size_t(t.to - t.from) / 16);
        FindCode(f, t.from, t.to, t.end, loaded[k]);
        return;
      }
      switch (t.part.role) {
        case Role::Rela: FindRela(f, t.part); break;
        case Role::Relr: FindRelr(f, t.part); break;
        case Role::DynamicSymbols:
        case Role::Symbols: FindSymbols(f, t.part, t.name); break;
        case Role::Dynamic: FindDynamic(f, t.part); break;
        case Role::EhFrame: FindEhFrame(f, t.part); break;
        default: break;
      }
    } catch (const std::bad_alloc&) {
      failed = true;
    }
  });
  if (failed) throw std::bad_alloc();
  for (size_t k = 0; k < tasks.size(); k++) {
    if (!found[k].empty()) runs.push_back(std::move(found[k]));
    if (!slots[k].empty()) runs.push_back(std::move(slots[k]));
  }
  // Jump tables, image by image, at the addresses its code loads.
  out->tables.clear();
  for (size_t i = 0; i < out->images.size(); i++) {
    std::vector<uint64_t> addresses;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (size_t k = 0; k < tasks.size(); k++) {
      if (tasks[k].image != i || !tasks[k].code) continue;
      addresses.insert(addresses.end(), loaded[k].begin(), loaded[k].end());
      if (ranges.empty() || ranges.back().second != tasks[k].from) ranges.emplace_back(tasks[k].from, tasks[k].to);
      else ranges.back().second = tasks[k].to;
    }
    if (addresses.empty()) continue;
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    std::sort(ranges.begin(), ranges.end());
    runs.emplace_back();
    Finder f{bytes, length, out->images[i], uint16_t(i), runs.back()};
    FindTables(f, addresses, ranges, out->tables);
  }
  std::vector<std::vector<uint64_t>>().swap(loaded);
  std::sort(out->tables.begin(), out->tables.end());

  SideBySide(runs.size(), threads, [&](size_t k, bool) {
    if (!std::is_sorted(runs[k].begin(), runs[k].end(), Before())) std::sort(runs[k].begin(), runs[k].end(), Before());
  });
  std::vector<Site>& sites = out->sites;
  MergeRuns(runs, threads, sites);
  // The overlapping ones left out.
  size_t kept = 0;
  int64_t clear = 0;  // the first position behind the last site kept
  for (size_t k = 0; k < sites.size(); k++) {
    const Site& s = sites[k];
    if (int64_t(s.position) < clear) continue;
    clear = int64_t(s.position) + KindsOf(out->images[s.image].machine, s.kind).width;
    sites[kept++] = s;
  }
  sites.resize(kept);
}

}  // namespace

const KindInfo& KindsOf(uint16_t, Kind kind) { return X86_64Kinds[int(kind)]; }

std::vector<Function> FunctionsOf(const unsigned char* bytes, int64_t length, const Image& image) {
  std::vector<Function> functions;
  std::vector<Site> unused;
  Finder f{bytes, length, image, 0, unused};
  for (const Part& part : image.parts)
    if (part.role == Role::EhFrame) FindEhFrame(f, part, &functions);
  return functions;
}

std::vector<Symbol> SymbolsOf(const unsigned char* bytes, const Image& image) {
  std::vector<Symbol> symbols;
  for (const Part& part : image.parts) {
    if ((part.role != Role::DynamicSymbols && part.role != Role::Symbols) || part.strings < 0) continue;
    const Part& strings = image.parts[size_t(part.strings)];
    const char* table = reinterpret_cast<const char*>(bytes + image.base + strings.offset);
    const int64_t start = image.base + part.offset;
    for (int64_t e = 0; e + 24 <= part.size; e += 24) {
      const unsigned char* s = bytes + start + e;
      const uint32_t name = Le32(s), shndx = Le16(s + 6);
      const uint64_t size = Le64(s + 16);
      if (name == 0 || int64_t(name) >= strings.size || size == 0 || shndx == SectionUndefined ||
          shndx == SectionAbsolute || (s[4] & 0xf) == SymbolTls)
        continue;
      const void* nul = memchr(table + name, 0, size_t(strings.size - name));
      if (nul == nullptr) continue;
      symbols.push_back(Symbol{std::string_view(table + name, size_t(static_cast<const char*>(nul) - (table + name))),
                               Le64(s + 8), size});
    }
  }
  return symbols;
}

bool FindReferences(const unsigned char* bytes, int64_t length, int threads, References* out) {
  try {
    Find(bytes, length, threads, out);
    return true;
  } catch (const std::bad_alloc&) {
    *out = References{};
    return false;
  }
}

bool SiteAddress(const References& refs, const Site& site, uint64_t* vaddr, int* load) {
  return AddressOf(refs.images[site.image], int64_t(site.position), vaddr, load);
}

}  // namespace lum::exe
