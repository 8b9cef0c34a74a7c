#include "elf.h"
#include <algorithm>

#include <cstring>

#include "littleendian.h"

namespace lum::exe {

namespace {

constexpr int64_t HeaderSize = 64, ProgramHeaderSize = 56, SectionHeaderSize = 64;

// ELF numbers used here.
constexpr uint16_t TypeExecutable = 2, TypeShared = 3;
constexpr uint32_t LoadSegment = 1, DynamicSegment = 2, EhFrameSegment = 0x6474e550;
constexpr uint32_t SegmentExecutable = 1;
constexpr uint32_t ProgBits = 1, SymbolTable = 2, StringTable = 3, RelocationsWithAddends = 4, DynamicSection = 6,
                   NoBits = 8, DynamicSymbolTable = 11, RelativeRelocations = 19, X86Unwind = 0x70000001;
constexpr uint64_t Allocated = 2, Executable = 4;

// Whether [offset, offset + size) lies in `available` bytes, without overflow.
bool Inside(uint64_t offset, uint64_t size, int64_t available) {
  return offset <= uint64_t(available) && size <= uint64_t(available) - offset;
}

// Whether the section name at `at` of the string table [table, table + size)
// is `name`, the terminating zero included.
bool NameIs(const unsigned char* table, uint64_t size, uint64_t at, const char* name) {
  const size_t n = strlen(name) + 1;
  return at < size && n <= size - at && memcmp(table + at, name, n) == 0;
}

struct Reader {
  const unsigned char* image;  // the ELF header
  int64_t available;           // bytes of the file from it
};

void ReadLoads(const Reader& r, uint64_t phoff, uint32_t phnum, Image& out, std::vector<Part>& segmentparts) {
  for (uint32_t i = 0; i < phnum; i++) {
    const unsigned char* h = r.image + phoff + uint64_t(i) * ProgramHeaderSize;
    const uint32_t type = Le32(h);
    const uint64_t offset = Le64(h + 8), vaddr = Le64(h + 16), filesz = Le64(h + 32), memsz = Le64(h + 40);
    if (!Inside(offset, filesz, r.available)) continue;
    if (type == LoadSegment) {
      if (filesz > memsz || vaddr > UINT64_MAX - memsz || out.loads.size() >= MaxLoads) continue;
      out.loads.push_back(Load{vaddr, memsz, int64_t(offset), int64_t(filesz)});
      if ((Le32(h + 4) & SegmentExecutable) != 0 && filesz > 0)
        segmentparts.push_back(Part{Role::Code, int64_t(offset), int64_t(filesz), -1});
    } else if (type == DynamicSegment && filesz > 0) {
      segmentparts.push_back(Part{Role::Dynamic, int64_t(offset), int64_t(filesz), -1});
    } else if (type == EhFrameSegment && filesz > 0) {
      segmentparts.push_back(Part{Role::EhFrameHdr, int64_t(offset), int64_t(filesz), -1});
    }
  }
}

// The parts of the section headers; false when there are none to read.
bool ReadSections(const Reader& r, uint64_t shoff, uint32_t shnum, uint32_t shstrndx, Image& out) {
  if (shnum == 0) return false;
  auto header = [&](uint32_t i) { return r.image + shoff + uint64_t(i) * SectionHeaderSize; };
  // The section names, when their table can be read.
  const unsigned char* names = nullptr;
  uint64_t namessize = 0;
  if (shstrndx < shnum) {
    const unsigned char* h = header(shstrndx);
    const uint64_t offset = Le64(h + 24), size = Le64(h + 32);
    if (Le32(h + 4) == StringTable && Inside(offset, size, r.available)) {
      names = r.image + offset;
      namessize = size;
    }
  }
  // String tables named by symbol tables, by section index: their place in
  // `parts`, each added once.
  std::vector<int32_t> stringpart;
  for (uint32_t i = 0; i < shnum; i++) {
    const unsigned char* h = header(i);
    const uint32_t name = Le32(h), type = Le32(h + 4), link = Le32(h + 40);
    const uint64_t flags = Le64(h + 8), offset = Le64(h + 24), size = Le64(h + 32);
    if (type == NoBits || size == 0 || !Inside(offset, size, r.available)) continue;
    Part part{Role::Code, int64_t(offset), int64_t(size), -1};
    if (type == ProgBits && (flags & Allocated) != 0 && (flags & Executable) != 0) {
      part.role = Role::Code;
    } else if (type == RelocationsWithAddends) {
      part.role = Role::Rela;
    } else if (type == RelativeRelocations) {
      part.role = Role::Relr;
    } else if (type == DynamicSection) {
      part.role = Role::Dynamic;
    } else if (type == DynamicSymbolTable || type == SymbolTable) {
      part.role = type == DynamicSymbolTable ? Role::DynamicSymbols : Role::Symbols;
      if (link < shnum && link != i) {
        const unsigned char* s = header(link);
        const uint64_t soffset = Le64(s + 24), ssize = Le64(s + 32);
        if (Le32(s + 4) == StringTable && ssize > 0 && Inside(soffset, ssize, r.available)) {
          if (stringpart.empty()) stringpart.assign(shnum, -1);
          if (stringpart[link] < 0) {
            stringpart[link] = int32_t(out.parts.size());
            out.parts.push_back(Part{Role::Strings, int64_t(soffset), int64_t(ssize), -1});
          }
          part.strings = stringpart[link];
        }
      }
    } else if ((type == ProgBits || type == X86Unwind) && NameIs(names, namessize, name, ".eh_frame")) {
      part.role = Role::EhFrame;
    } else if (type == ProgBits && NameIs(names, namessize, name, ".eh_frame_hdr")) {
      part.role = Role::EhFrameHdr;
    } else {
      continue;
    }
    out.parts.push_back(part);
  }
  return true;
}

// Parts that share bytes are read once: of those, the one that begins first
// is kept (at one offset the longer, then the one named first), so that the
// finders read each byte of an image at most once. String tables, which
// are only looked up, all stay; the indices naming them follow.
void DropOverlaps(std::vector<Part>& parts) {
  std::vector<size_t> order;
  for (size_t i = 0; i < parts.size(); i++)
    if (parts[i].role != Role::Strings) order.push_back(i);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (parts[a].offset != parts[b].offset) return parts[a].offset < parts[b].offset;
    if (parts[a].size != parts[b].size) return parts[a].size > parts[b].size;
    return a < b;
  });
  std::vector<bool> keep(parts.size(), true);
  int64_t end = 0;
  for (size_t i : order) {
    if (parts[i].offset < end) keep[i] = false;
    else end = parts[i].offset + parts[i].size;
  }
  std::vector<int32_t> index(parts.size(), -1);
  size_t kept = 0;
  for (size_t i = 0; i < parts.size(); i++)
    if (keep[i]) {
      index[i] = int32_t(kept);
      parts[kept++] = parts[i];
    }
  parts.resize(kept);
  for (Part& part : parts)
    if (part.strings >= 0) part.strings = index[size_t(part.strings)];
}

// The image whose ELF header is at `at`, or false when the header is not one
// of an image this codec reads. Its size covers every table and section it
// names that lies in the file.
bool ReadImage(const unsigned char* bytes, int64_t length, int64_t at, Image& out) {
  const unsigned char* h = bytes + at;
  const int64_t available = length - at;
  if (available < HeaderSize) return false;
  if (memcmp(h, "\x7f" "ELF\x02\x01\x01", 7) != 0) return false;
  const uint32_t type = Le16(h + 16), machine = Le16(h + 18);
  if ((type != TypeExecutable && type != TypeShared) || machine != MachineX86_64 || Le32(h + 20) != 1 ||
      Le16(h + 52) != HeaderSize)
    return false;
  const uint64_t phoff = Le64(h + 32), shoff = Le64(h + 40);
  uint32_t phnum = Le16(h + 56), shnum = Le16(h + 60);
  const uint32_t shstrndx = Le16(h + 62);
  if (phnum > 0 && (Le16(h + 54) != ProgramHeaderSize || !Inside(phoff, uint64_t(phnum) * ProgramHeaderSize, available)))
    phnum = 0;
  if (shnum > 0 && (Le16(h + 58) != SectionHeaderSize || !Inside(shoff, uint64_t(shnum) * SectionHeaderSize, available)))
    shnum = 0;

  out = Image{};
  out.base = at;
  out.machine = uint16_t(machine);
  const Reader r{h, available};
  std::vector<Part> segmentparts;
  ReadLoads(r, phoff, phnum, out, segmentparts);
  // Without section headers, the segments say where code, the dynamic
  // section and the unwind table lie.
  if (!ReadSections(r, shoff, shnum, shstrndx, out)) out.parts = std::move(segmentparts);

  DropOverlaps(out.parts);

  int64_t size = HeaderSize;
  auto cover = [&](int64_t offset, int64_t bytes) {
    if (offset + bytes > size) size = offset + bytes;
  };
  if (phnum > 0) cover(int64_t(phoff), int64_t(phnum) * ProgramHeaderSize);
  if (shnum > 0) cover(int64_t(shoff), int64_t(shnum) * SectionHeaderSize);
  for (const Load& load : out.loads) cover(load.offset, load.filesz);
  for (const Part& part : out.parts) cover(part.offset, part.size);
  out.size = size;
  return true;
}

}  // namespace

std::vector<Image> FindImages(const unsigned char* bytes, int64_t length) {
  std::vector<Image> images;
  int64_t at = 0;
  while (at + HeaderSize <= length && images.size() < MaxImages) {
    const void* hit = memchr(bytes + at, 0x7f, size_t(length - HeaderSize + 1 - at));
    if (hit == nullptr) break;
    at = static_cast<const unsigned char*>(hit) - bytes;
    Image image;
    if (ReadImage(bytes, length, at, image)) {
      at += image.size;
      images.push_back(std::move(image));
    } else {
      at++;
    }
  }
  return images;
}

bool AddressOf(const Image& image, int64_t position, uint64_t* vaddr, int* load) {
  const int64_t offset = position - image.base;
  for (size_t k = 0; k < image.loads.size(); k++) {
    const Load& l = image.loads[k];
    if (offset >= l.offset && offset - l.offset < l.filesz) {
      *vaddr = l.vaddr + uint64_t(offset - l.offset);
      if (load != nullptr) *load = int(k);
      return true;
    }
  }
  return false;
}

bool Maps(const Image& image, uint64_t vaddr) {
  for (const Load& l : image.loads)
    if (vaddr >= l.vaddr && vaddr - l.vaddr <= l.memsz) return true;
  return false;
}

int64_t FilePositionOf(const Image& image, uint64_t vaddr, int* load) {
  for (size_t k = 0; k < image.loads.size(); k++) {
    const Load& l = image.loads[k];
    if (vaddr >= l.vaddr && vaddr - l.vaddr < uint64_t(l.filesz)) {
      if (load != nullptr) *load = int(k);
      return image.base + l.offset + int64_t(vaddr - l.vaddr);
    }
  }
  return -1;
}

}  // namespace lum::exe
