// The references of the executables in a file (elf.h): every place whose
// bytes name an address of its image, found the same way by the maker and
// the applier of a compact entry that predicts them (prediction.h). What is
// found here is part of what such an entry means: a change to it is a new
// codec (compactformat.h).
//
// A reference is a field of `width` bytes at a file position; its form says
// how its bytes encode the target. The kinds of each machine are one row
// each of that machine's table (KindsOf); another machine (AArch64, PE/COFF)
// is another table, with forms of its own where its encodings differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "elf.h"

namespace lum::exe {

// How a field encodes its target (all little-endian).
enum class Form : uint8_t {
  // int32: target - (the field's address + 4 + tail), tail being the bytes
  // of the instruction behind the field: relative to the instruction's end.
  Relative32,
  // int32: target - the field's address (pc-relative data).
  FieldRelative32,
  // u64: the target's address.
  Absolute64,
  // int32: target - the address of the image's .eh_frame_hdr.
  HeaderRelative32,
  // u32: the target's position in a string table, from the table's start
  // (file positions; the table is the image's dynamic or static one).
  StringOffset32,
  // int32: target - the address of the first entry of the field's table
  // (References::tables).
  TableRelative32,
  // u32: the field's address - target (a pointer back to an earlier record).
  BackRelative32,
};

// Where a reference is found; the table of its machine gives its form.
enum class Kind : uint8_t {
  Branch,            // rel32 of a call, jmp or conditional jump
  RipOperand,        // disp32 of an operand relative to the instruction pointer
  RelocatedSlot,     // a word that a relocation fills with an address (its file value is that address)
  RelocationOffset,  // r_offset of a relocation with addend
  RelocationAddend,  // r_addend of a relative relocation
  RelrAddress,       // an address entry of the compressed relative relocations
  SymbolValue,       // st_value of a defined symbol (dynamic or static)
  DynamicName,       // st_name of a dynamic symbol (in the dynamic string table)
  StaticName,        // st_name of a static symbol (in its string table)
  DynamicPointer,    // d_val of a .dynamic entry whose tag names an address
  UnwindPointer,     // a pc-relative pointer of .eh_frame (FDE start, LSDA, personality) or .eh_frame_hdr
  UnwindTable,       // an entry of .eh_frame_hdr's sorted table (start address or FDE)
  SwitchEntry,       // an entry of a jump table, relative to the table
  UnwindCie,         // an FDE's pointer back to its CIE (.eh_frame)
};
constexpr int KindCount = 14;

struct KindInfo {
  Form form;
  uint8_t width;
  const char* name;  // as VERBOSE lists it
};

// The row of `kind` in the table of `machine` (one of elf.h's machines).
const KindInfo& KindsOf(uint16_t machine, Kind kind);

// A reference of the old file. 8 bytes: a file of 2^31 - 1 bytes at most.
struct Site {
  uint32_t position;  // the field's first byte in the file
  Kind kind;
  uint8_t tail;       // Relative32: instruction bytes behind the field
  uint16_t image;     // the index of its image
};

// What an image's references are relative to, besides addresses.
struct Anchors {
  bool hasheader = false;  // HeaderRelative32: the address of .eh_frame_hdr
  uint64_t header = 0;
  int64_t dynstr = -1, dynstrsize = 0;  // DynamicName: the dynamic string table (file position, bytes)
  int64_t strtab = -1, strtabsize = 0;  // StaticName: the static one
};

struct References {
  std::vector<Image> images;
  std::vector<Anchors> anchors;  // one per image
  std::vector<Site> sites;       // by position; no two overlap
  // The file positions of the jump tables that hold SwitchEntry sites,
  // ascending: a site's table is the last one at or below it.
  std::vector<uint32_t> tables;
};

// The references of the `length` bytes at `bytes`: every field whose form
// gives a target inside its image (a load's bytes, or just behind one).
// Jump tables are where code loads the address of data (x86-64: lea of a
// RIP-relative operand) outside the code sections: their 4-byte entries,
// from that address on up to the next such address and at most
// MaxTableEntries, while each names an address in a code section. Where
// two fields overlap, the one at the lower position is kept (at one
// position, the lower kind). Code is read in pieces of CodePiece bytes from
// each code section's start, each decoded from its first byte, up to
// `threads` side by side (0: one per core); the result does not depend on
// the thread count. False when memory runs out.
constexpr int64_t CodePiece = 1 << 20;
constexpr int64_t MaxTableEntries = 1 << 16;
bool FindReferences(const unsigned char* bytes, int64_t length, int threads, References* out);

// What the maker pairs across the two files to choose its copies
// (tables.h): the functions an image's call frame information describes
// (the file position of each FDE, the addresses it covers), and its defined
// symbols that have a size, dynamic and static, by name (views into `bytes`).
struct Function {
  int64_t record;
  uint64_t start, size;
};
std::vector<Function> FunctionsOf(const unsigned char* bytes, int64_t length, const Image& image);
struct Symbol {
  std::string_view name;
  uint64_t value, size;
};
std::vector<Symbol> SymbolsOf(const unsigned char* bytes, const Image& image);

// The address of `site`'s field and the index of the load it lies in, or
// false when none maps it.
bool SiteAddress(const References& refs, const Site& site, uint64_t* vaddr, int* load);

}  // namespace lum::exe
