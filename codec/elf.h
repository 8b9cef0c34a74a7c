// The executables inside a file, as the compact codec of predicted
// references reads them (references.h): where each ELF image lies, its
// loaded segments, and the sections that hold references.
//
// Every number read is checked against the image and the file before it is
// used: a header that lies (offsets or counts out of range, sizes near the
// limits, overlapping tables) yields fewer parts or none, never a read
// outside the file. The result depends on the file's bytes alone, on every
// host; it is part of what an entry of that codec means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lum::exe {

// The machines whose references are known (e_machine).
constexpr uint16_t MachineX86_64 = 62;

// A PT_LOAD program header: file bytes [offset, offset + filesz) of the image
// are mapped at vaddr, followed by memsz - filesz zero bytes. Offsets count
// from the image's first byte.
struct Load {
  uint64_t vaddr = 0, memsz = 0;
  int64_t offset = 0, filesz = 0;
};

// What a part of an image holds, for the reference finder.
enum class Role : uint8_t {
  Code,        // instructions (an executable allocated section)
  Rela,        // relocations with addends, 24 bytes each
  Relr,        // relative relocations in the compressed form, 8 bytes each
  DynamicSymbols,  // 24-byte symbols; `strings` is their string table
  Symbols,     // the same for the static symbol table
  Dynamic,     // the dynamic section, 16-byte entries
  EhFrame,     // call frame information (.eh_frame)
  EhFrameHdr,  // its sorted lookup table (.eh_frame_hdr)
  Strings,     // a string table that a symbol table names
};

// A section the references are read from: bytes [offset, offset + size) of
// the image, wholly inside it. Addresses come from the loads alone
// (AddressOf), whatever its header says.
struct Part {
  Role role = Role::Code;
  int64_t offset = 0, size = 0;
  int32_t strings = -1;  // symbol tables: the index in `parts` of their string table, or -1
};

struct Image {
  int64_t base = 0;  // the file offset of its ELF header
  int64_t size = 0;  // the bytes of the file from `base` that its headers and sections cover
  uint16_t machine = 0;
  std::vector<Load> loads;  // in header order
  std::vector<Part> parts;  // in section header order
};

// At most this many images are read in one file.
constexpr size_t MaxImages = 1 << 16;
// Loaded segments read per image, in header order (real images have a few):
// every address lookup goes through them.
constexpr size_t MaxLoads = 64;

// The ELF images of the `length` bytes at `bytes`, in file order: each a
// 64-bit little-endian executable or shared object (not an object file) of
// a machine above, beginning at any offset of the file (a member of an
// archive as well as a whole file) except inside an image found before it.
// Time linear in `length`; the images' parts hold at most the file's bytes.
std::vector<Image> FindImages(const unsigned char* bytes, int64_t length);

// The file position of an address of `image` that a load maps from the
// file, or -1: by the first load (in header order) whose file bytes hold it.
// `load` (when not null) gets that load's index.
int64_t FilePositionOf(const Image& image, uint64_t vaddr, int* load = nullptr);

// The address of the file position `position` (of the whole file), or false
// when no load maps it: by the first load whose file bytes hold it.
bool AddressOf(const Image& image, int64_t position, uint64_t* vaddr, int* load = nullptr);

// Whether `vaddr` lies in what a load maps, its zero-filled tail included,
// or just behind its end (an end-of-array pointer).
bool Maps(const Image& image, uint64_t vaddr);

}  // namespace lum::exe
