// The x86-64 instruction-length decoder: hand-written encodings for each of
// its rules, agreement with the system's disassembler over real libraries,
// and inputs cut short at every length.
#include "x86.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "patchwriter.h"

namespace {

using lum::exe::x86::Decode;
using lum::exe::x86::Field;
using lum::exe::x86::Instruction;

// Turns hex text into bytes. Each space is skipped singly, so both the table's single separators
// and the run of padding behind objdump's byte column pass, while the two digits of one byte must
// be adjacent. Empty text gives no bytes.
std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      i++;
      continue;
    }
    // substr stops at the end of the text, so a lone last digit would be read as a one-digit
    // value. i then passes the size and the loop ends.
    out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// Field grows. The return behind it serves values outside the enumeration.
const char* FieldName(Field field) {
  switch (field) {
    case Field::None: return "None";
    case Field::Branch: return "Branch";
    case Field::RipRelative: return "RipRelative";
  }
  return "?";
}

// The tests compare or print this text rather than the struct, so a failure shows all three
// values. to_string writes the numbers in decimal, where streaming a byte-sized integer would
// print a character.
std::string Describe(Instruction d) {
  return "{" + std::to_string(d.length) + ", " + FieldName(d.field) + ", " + std::to_string(d.fieldat) + "}";
}

// Decodes `bytes` from the end of a heap block of exactly their size, so that
// the sanitizer build catches a read past `available`.
Instruction DecodeExactly(const unsigned char* bytes, size_t n) {
  std::unique_ptr<unsigned char[]> block(new unsigned char[n == 0 ? 1 : n]);
  // An empty vector's data() may be null, which memcpy does not accept even for zero bytes, hence
  // the test.
  if (n > 0) std::memcpy(block.get(), bytes, n);
  return Decode(block.get(), n);
}

// Compares field by field without building strings: the cut-input test calls it for each of 32
// lengths of 262144 inputs.
bool Same(Instruction a, Instruction b) {
  return a.length == b.length && a.field == b.field && a.fieldat == b.fieldat;
}

// The answer for bytes that form no instruction or are cut short. Its length is 1, not 0, so a
// caller that steps by length still moves on. A real one-byte instruction such as nop (90) gives
// the same value, so the two can't be told apart from the answer.
constexpr Instruction NoInstruction = {1, Field::None, 0};

// One row of the table: the input and the three values Decode must return for it. Refused or cut
// inputs expect the values of NoInstruction.
struct Case {
  const char* what;
  const char* hex;  // all of it is available
  // Counts prefixes, opcode, operand bytes and immediates together; 1 where the bytes are no
  // instruction.
  int length;
  Field field;
  // Offset of the four field bytes from the first byte, prefixes included, and 0 when there is no
  // field. In 66 81 3d 11 22 33 44 55 66 it is 3; the field ends at 7 and the imm16 fills the
  // length up to 9.
  int fieldat;
};

// 11 22 33 44 stands for a displacement or a field, 55.. for an immediate.
const Case cases[] = {
    // Plain one-byte-map instructions and iz.
    {"nop", "90", 1, Field::None, 0},
    {"add al, imm8", "04 55", 2, Field::None, 0},
    {"add eax, imm32", "05 55 66 77 88", 5, Field::None, 0},
    {"66: add ax, imm16", "66 05 55 66", 4, Field::None, 0},
    {"REX.W: add rax, imm32", "48 05 55 66 77 88", 6, Field::None, 0},
    {"REX.W wins over 66", "66 48 05 55 66 77 88", 7, Field::None, 0},
    {"a REX before a prefix is ignored", "48 66 05 55 66", 5, Field::None, 0},
    {"of two REX the last counts", "48 40 05 55 66 77 88", 7, Field::None, 0},
    {"push imm32", "68 55 66 77 88", 5, Field::None, 0},
    {"66 push imm16", "66 68 55 66", 4, Field::None, 0},
    {"push imm8", "6a 55", 2, Field::None, 0},
    {"imul r, r/m, imm32", "69 c0 55 66 77 88", 6, Field::None, 0},
    {"imul r, r/m, imm8", "6b c0 55", 3, Field::None, 0},
    {"group 1, imm8", "83 c0 55", 3, Field::None, 0},
    {"group 1, iz", "81 c0 55 66 77 88", 6, Field::None, 0},
    {"66 group 1, iz", "66 81 c0 55 66", 5, Field::None, 0},
    {"shift by imm8", "c1 e0 03", 3, Field::None, 0},
    {"enter iw ib", "c8 10 00 01", 4, Field::None, 0},
    {"ret iw", "c2 08 00", 3, Field::None, 0},
    {"66 leaves iw alone", "66 ca 08 00", 4, Field::None, 0},
    {"int imm8", "cd 80", 2, Field::None, 0},
    {"in al, imm8", "e4 55", 2, Field::None, 0},
    {"mov r8, imm8", "b1 55", 2, Field::None, 0},

    // B8+r: imm16, imm32 or imm64.
    {"mov eax, imm32", "b8 55 66 77 88", 5, Field::None, 0},
    {"66 mov ax, imm16", "66 b8 55 66", 4, Field::None, 0},
    {"REX.W mov rax, imm64", "48 b8 55 66 77 88 99 aa bb cc", 10, Field::None, 0},
    {"REX.WB mov r15, imm64 with 66", "66 49 bf 55 66 77 88 99 aa bb cc", 11, Field::None, 0},

    // moffs: 8 bytes, 4 with 67; 66 and REX.W do not change it.
    {"mov eax, moffs", "a1 55 66 77 88 99 aa bb cc", 9, Field::None, 0},
    {"REX.W mov moffs, rax", "48 a3 55 66 77 88 99 aa bb cc", 10, Field::None, 0},
    {"66 mov ax, moffs", "66 a1 55 66 77 88 99 aa bb cc", 10, Field::None, 0},
    {"67 mov al, moffs32", "67 a0 55 66 77 88", 6, Field::None, 0},

    // F6 and F7: an immediate for /0 and /1 only.
    {"test r/m8, imm8 (/0)", "f6 c0 55", 3, Field::None, 0},
    {"test r/m8, imm8 (/1)", "f6 c8 55", 3, Field::None, 0},
    {"not r/m8 (/2)", "f6 d0", 2, Field::None, 0},
    {"div r/m8 (/6)", "f6 f0", 2, Field::None, 0},
    {"test r/m32, imm32", "f7 c0 55 66 77 88", 6, Field::None, 0},
    {"66 test r/m16, imm16", "66 f7 c0 55 66", 5, Field::None, 0},
    {"neg r/m32 (/3)", "f7 d8", 2, Field::None, 0},
    {"idiv x(%rip) (/7)", "f7 3d 11 22 33 44", 6, Field::RipRelative, 2},

    // ModRM operands.
    {"register operand", "8b c0", 2, Field::None, 0},
    {"[rbp+disp8]", "8b 45 08", 3, Field::None, 0},
    {"[rbp+disp32]", "8b 85 11 22 33 44", 6, Field::None, 0},
    {"[rsp+disp8] by SIB", "8b 44 24 08", 4, Field::None, 0},
    {"[rsp+disp32] by SIB", "8b 84 24 11 22 33 44", 7, Field::None, 0},
    {"SIB base 101 with mod 00: absolute disp32", "8b 04 25 11 22 33 44", 7, Field::None, 0},
    {"SIB base 101 with mod 00 and an index", "8b 04 8d 11 22 33 44", 7, Field::None, 0},
    {"SIB base 101 with REX.B is still no base", "41 8b 04 25 11 22 33 44", 8, Field::None, 0},
    {"SIB base 101 with mod 01 is rbp+disp8", "8b 44 25 08", 4, Field::None, 0},

    // RIP-relative, and the immediates that lie between the field and the end.
    {"mov rax, x(%rip)", "48 8b 05 11 22 33 44", 7, Field::RipRelative, 3},
    {"rm 101 with REX.B is still RIP-relative", "41 8b 05 11 22 33 44", 7, Field::RipRelative, 3},
    {"lea", "48 8d 3d 11 22 33 44", 7, Field::RipRelative, 3},
    {"cmpl $5, x(%rip)", "83 3d 11 22 33 44 05", 7, Field::RipRelative, 2},
    {"cmpl $imm32, x(%rip)", "81 3d 11 22 33 44 55 66 77 88", 10, Field::RipRelative, 2},
    {"66 cmpw $imm16, x(%rip)", "66 81 3d 11 22 33 44 55 66", 9, Field::RipRelative, 3},
    {"movb $1, x(%rip)", "c6 05 11 22 33 44 01", 7, Field::RipRelative, 2},
    {"movl $imm32, x(%rip)", "c7 05 11 22 33 44 55 66 77 88", 10, Field::RipRelative, 2},
    {"movq $imm32, x(%rip)", "48 c7 05 11 22 33 44 55 66 77 88", 11, Field::RipRelative, 3},
    {"66 movw $imm16, x(%rip)", "66 c7 05 11 22 33 44 55 66", 9, Field::RipRelative, 3},
    {"imul $1000, x(%rip), %eax", "69 05 11 22 33 44 e8 03 00 00", 10, Field::RipRelative, 2},
    {"imul $5, x(%rip), %eax", "6b 05 11 22 33 44 05", 7, Field::RipRelative, 2},
    {"testb $1, x(%rip)", "f6 05 11 22 33 44 01", 7, Field::RipRelative, 2},
    {"testl $imm32, x(%rip)", "f7 05 11 22 33 44 55 66 77 88", 10, Field::RipRelative, 2},
    {"shll $3, x(%rip)", "c1 25 11 22 33 44 03", 7, Field::RipRelative, 2},
    {"call *x(%rip)", "ff 15 11 22 33 44", 6, Field::RipRelative, 2},
    {"pop x(%rip)", "8f 05 11 22 33 44", 6, Field::RipRelative, 2},
    {"fldl x(%rip)", "dd 05 11 22 33 44", 6, Field::RipRelative, 2},
    {"67: EIP-relative, not reported", "67 8b 05 11 22 33 44", 7, Field::None, 0},
    {"67 with an immediate", "67 c7 05 11 22 33 44 55 66 77 88", 11, Field::None, 0},

    // Relative branches.
    {"call rel32", "e8 11 22 33 44", 5, Field::Branch, 1},
    {"jmp rel32", "e9 11 22 33 44", 5, Field::Branch, 1},
    {"je rel32", "0f 84 11 22 33 44", 6, Field::Branch, 2},
    {"jg rel32 with a hint prefix", "3e 0f 8f 11 22 33 44", 7, Field::Branch, 3},
    {"bnd jmp rel32", "f2 e9 11 22 33 44", 6, Field::Branch, 2},
    {"REX.W call rel32", "48 e8 11 22 33 44", 6, Field::Branch, 2},
    {"66 call: rel32, not reported", "66 e8 11 22 33 44", 6, Field::None, 0},
    {"66 jne: rel32, not reported", "66 0f 85 11 22 33 44", 7, Field::None, 0},
    {"66 with REX.W: rel32 for every vendor", "66 66 48 e8 11 22 33 44", 8, Field::Branch, 4},
    {"jmp rel8", "eb 10", 2, Field::None, 0},
    {"jne rel8", "75 10", 2, Field::None, 0},
    {"loop rel8", "e2 10", 2, Field::None, 0},
    {"jrcxz rel8", "e3 10", 2, Field::None, 0},
    {"xbegin rel32 is a length only", "c7 f8 11 22 33 44", 6, Field::None, 0},
    {"notrack jmp *%rax", "3e ff e0", 3, Field::None, 0},

    // The 0F map.
    {"syscall", "0f 05", 2, Field::None, 0},
    {"ud2", "0f 0b", 2, Field::None, 0},
    {"endbr64", "f3 0f 1e fa", 4, Field::None, 0},
    {"nopw cs:[rax+rax*1+disp32]", "66 2e 0f 1f 84 00 00 00 00 00", 10, Field::None, 0},
    {"movzbl x(%rip)", "0f b6 05 11 22 33 44", 7, Field::RipRelative, 3},
    {"bt $5, x(%rip)", "0f ba 25 11 22 33 44 05", 8, Field::RipRelative, 3},
    {"shld imm8", "0f a4 c1 04", 4, Field::None, 0},
    {"pshufd $0x1b, x(%rip)", "66 0f 70 05 11 22 33 44 1b", 9, Field::RipRelative, 4},
    {"cmpps $1, x(%rip)", "0f c2 05 11 22 33 44 01", 8, Field::RipRelative, 3},
    {"movaps x(%rip)", "0f 28 05 11 22 33 44", 7, Field::RipRelative, 3},
    {"mov cr0: mod is ignored, no displacement", "0f 20 05", 3, Field::None, 0},
    {"vmread (no prefix): no immediate", "0f 78 c0", 3, Field::None, 0},
    {"66 extrq: two imm8", "66 0f 78 c0 04 08", 6, Field::None, 0},
    {"f2 insertq: two imm8", "f2 0f 78 c1 04 08", 6, Field::None, 0},
    {"3DNow! pfadd x(%rip)", "0f 0f 05 11 22 33 44 9e", 8, Field::RipRelative, 3},
    {"3DNow! registers", "0f 0f c1 b4", 4, Field::None, 0},
    {"PadLock rep xstore", "f3 0f a7 c0", 4, Field::None, 0},
    {"0F38 pshufb x(%rip)", "66 0f 38 00 05 11 22 33 44", 9, Field::RipRelative, 5},
    {"0F38 crc32", "f2 48 0f 38 f1 c1", 6, Field::None, 0},
    {"0F3A palignr $8, x(%rip)", "66 0f 3a 0f 05 11 22 33 44 08", 10, Field::RipRelative, 5},
    {"0F3A pextrd", "66 0f 3a 16 c0 01", 6, Field::None, 0},

    // VEX, EVEX, XOP.
    {"VEX2 vzeroupper: no ModRM", "c5 f8 77", 3, Field::None, 0},
    {"VEX2 vmovdqa x(%rip)", "c5 f9 6f 05 11 22 33 44", 8, Field::RipRelative, 4},
    {"VEX2 vpshufd $0x1b, x(%rip)", "c5 f9 70 05 11 22 33 44 1b", 9, Field::RipRelative, 4},
    {"VEX3 map 0F vmovq", "c4 e1 f9 7e c0", 5, Field::None, 0},
    {"VEX3 map 0F38 vpshufb x(%rip)", "c4 e2 79 00 05 11 22 33 44", 9, Field::RipRelative, 5},
    {"VEX3 map 0F3A vpalignr $8, x(%rip)", "c4 e3 79 0f 05 11 22 33 44 08", 10, Field::RipRelative, 5},
    {"VEX3 vpermq imm8", "c4 e3 fd 00 c1 4e", 6, Field::None, 0},
    {"segment and 67 before VEX are allowed", "2e 67 c5 f9 6f 05 11 22 33 44", 10, Field::None, 0},
    {"EVEX vmovups x(%rip)", "62 f1 7c 48 10 05 11 22 33 44", 10, Field::RipRelative, 6},
    {"EVEX disp8 (scaled, still one byte)", "62 f1 7c 48 10 45 01", 7, Field::None, 0},
    {"EVEX map 0F vpshufd imm8, x(%rip)", "62 f1 7d 48 70 05 11 22 33 44 1b", 11, Field::RipRelative, 6},
    {"EVEX map 0F3A valignd imm8, x(%rip)", "62 f3 7d 48 03 05 11 22 33 44 01", 11, Field::RipRelative, 6},
    {"EVEX map 0F38", "62 f2 7d 48 00 c1", 6, Field::None, 0},
    {"EVEX map 5 vaddph x(%rip)", "62 f5 7c 48 58 05 11 22 33 44", 10, Field::RipRelative, 6},
    {"XOP map 8 vprotb imm8", "8f e8 78 c0 c1 05", 6, Field::None, 0},
    {"XOP map 9 vfrczps x(%rip)", "8f e9 78 80 05 11 22 33 44", 9, Field::RipRelative, 5},
    {"XOP map A bextr imm32", "8f ea 78 10 c0 55 66 77 88", 9, Field::None, 0},
    {"8F /0 is pop", "8f c0", 2, Field::None, 0},

    // No instruction: one byte, whatever follows.
    {"push es", "06 90", 1, Field::None, 0},
    {"pop es", "07", 1, Field::None, 0},
    {"push cs", "0e", 1, Field::None, 0},
    {"push ss, pop ss", "16 17", 1, Field::None, 0},
    {"push ds, pop ds", "1e 1f", 1, Field::None, 0},
    {"daa das aaa aas", "27 2f 37 3f", 1, Field::None, 0},
    {"pusha popa", "60 61", 1, Field::None, 0},
    {"82, the alias of 80", "82 c0 01", 1, Field::None, 0},
    {"far call ptr16:32", "9a 11 22 33 44 55 66", 1, Field::None, 0},
    {"far jmp ptr16:32", "ea 11 22 33 44 55 66", 1, Field::None, 0},
    {"into", "ce", 1, Field::None, 0},
    {"aam", "d4 0a", 1, Field::None, 0},
    {"aad", "d5 0a", 1, Field::None, 0},
    {"salc", "d6", 1, Field::None, 0},
    {"with prefixes in front", "66 48 06", 1, Field::None, 0},
    {"0F 04", "0f 04", 1, Field::None, 0},
    {"0F 0A", "0f 0a", 1, Field::None, 0},
    {"0F 24, mov to a test register", "0f 24 c0", 1, Field::None, 0},
    {"0F 36", "0f 36", 1, Field::None, 0},
    {"0F 39", "0f 39 c0", 1, Field::None, 0},
    {"0F 7A", "0f 7a c0", 1, Field::None, 0},
    {"VEX3 map 0", "c4 e0 78 10 c0", 1, Field::None, 0},
    {"VEX3 map 4", "c4 e4 78 10 c0", 1, Field::None, 0},
    {"EVEX map 4", "62 f4 7c 08 10 c0", 1, Field::None, 0},
    {"EVEX map 7", "62 f7 7c 08 10 c0", 1, Field::None, 0},
    {"XOP map 7", "8f e7 78 10 c0", 1, Field::None, 0},
    {"8F with reg 4 and map 0", "8f 20", 1, Field::None, 0},
    {"66 before VEX", "66 c5 f8 77", 1, Field::None, 0},
    {"F3 before VEX", "f3 c4 e1 f9 7e c0", 1, Field::None, 0},
    {"F0 before EVEX", "f0 62 f1 7c 48 10 c0", 1, Field::None, 0},
    {"REX before VEX", "48 c5 f8 77", 1, Field::None, 0},
    {"REX before XOP", "40 8f e8 78 c0 c1 05", 1, Field::None, 0},

    // Cut short: the available bytes end inside the instruction.
    {"nothing", "", 1, Field::None, 0},
    {"a prefix alone", "66", 1, Field::None, 0},
    {"a REX alone", "48", 1, Field::None, 0},
    {"0F alone", "0f", 1, Field::None, 0},
    {"0F 38 without its opcode", "0f 38", 1, Field::None, 0},
    {"ModRM missing", "8b", 1, Field::None, 0},
    {"SIB missing", "8b 04", 1, Field::None, 0},
    {"displacement short", "48 8b 05 11 22 33", 1, Field::None, 0},
    {"immediate short after a RIP field", "c7 05 11 22 33 44 55 66 77", 1, Field::None, 0},
    {"rel32 short", "e8 11 22 33", 1, Field::None, 0},
    {"imm64 short", "48 b8 55 66 77 88 99 aa bb", 1, Field::None, 0},
    {"VEX2 without its opcode", "c5 f8", 1, Field::None, 0},
    {"EVEX without its opcode", "62 f1 7c 48", 1, Field::None, 0},
    {"8F without its ModRM", "8f", 1, Field::None, 0},

    // The 15-byte limit.
    {"15 bytes", "66 66 66 66 66 66 2e 0f 1f 84 00 00 00 00 00", 15, Field::None, 0},
    {"16 bytes", "66 66 66 66 66 66 66 2e 0f 1f 84 00 00 00 00 00", 1, Field::None, 0},
    {"14 prefixes and nop", "66 66 66 66 66 66 66 66 66 66 66 66 66 66 90", 15, Field::None, 0},
    {"15 prefixes and nop", "66 66 66 66 66 66 66 66 66 66 66 66 66 66 66 90", 1, Field::None, 0},
    {"every prefix and REX.W mov imm32", "26 2e 36 3e 64 65 67 f0 48 c7 c0 55 66 77 88", 15, Field::None, 0},
    // The deepest reads: past 15 bytes, but refused only once these are read.
    {"14 prefixes and an EVEX up to its ModRM", "2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 62 f1 7c 48 10 44", 1,
     Field::None, 0},
    {"14 prefixes and an EVEX up to its SIB", "2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 62 f1 7c 48 10 44 24", 1,
     Field::None, 0},
    {"a RIP field whose instruction passes 15 bytes", "f0 f0 f0 f0 f0 f0 48 81 05 11 22 33 44 55 66 77 88", 1,
     Field::None, 0},
};

// Runs each row through a heap block of the input's own size, so the rows cut short also exercise
// reads at the end of the input.
TEST(X86Decode, HandWrittenEncodings) {
  for (const Case& c : cases) {
    const std::vector<unsigned char> bytes = FromHex(c.hex);
    // The table holds plain ints. The casts are needed because brace initialisation refuses to
    // narrow a non-constant int to a byte.
    const Instruction want = {uint8_t(c.length), c.field, uint8_t(c.fieldat)};
    const Instruction got = DecodeExactly(bytes.data(), bytes.size());
    // EXPECT rather than ASSERT, so one wrong row does not keep the rows behind it from running.
    EXPECT_EQ(Describe(got), Describe(want)) << c.what << ": " << c.hex;
  }
}

// Little-endian readers for the ELF file and the fields, whatever the host.
uint64_t Le(const unsigned char* p, int n) {
  // Starts at the highest byte and shifts down, so p[0] ends lowest: 3e 00 with n = 2 gives 0x003e
  // = 62. n may be at most 8, and the caller must have checked that n bytes are there.
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}
// The last cast brings the sign back: fb ff ff ff is 0xfffffffb, thus -5. Callers widen the result
// through int64_t before adding it to an unsigned address, so that a negative distance moves
// backwards.
int32_t Field32(const unsigned char* p) { return int32_t(uint32_t(Le(p, 4))); }

// A section's contents with the address they are loaded at: the instruction printed at address a
// starts at bytes[a - address].
struct Section {
  std::string name;
  uint64_t address = 0;
  std::vector<unsigned char> bytes;
};

// The sections named in `names` of the x86-64 ELF file at `path`, read from
// its section headers; none when the file is missing or no such ELF.
std::vector<Section> ReadSections(const std::string& path, const std::vector<std::string>& names) {
  std::ifstream in(path, std::ios::binary);
  // A file that can't be opened yields no bytes, which the size test below turns into an empty
  // result. The extra parentheses around the first iterator keep the line from being parsed as a
  // function declaration.
  const std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Section> out;
  // The size test must come first: the header fields read here and below reach up to byte 0x40.
  // The two bytes behind the magic say 64-bit and little-endian, and machine 62 is x86-64.
  if (file.size() < 64 || std::memcmp(file.data(), "\177ELF\2\1", 6) != 0 || Le(&file[18], 2) != 62) return out;
  // The section header table's offset, entry size and entry count, and the index of the section
  // that holds the section names.
  const uint64_t shoff = Le(&file[0x28], 8), shentsize = Le(&file[0x3A], 2), shnum = Le(&file[0x3C], 2),
                 shstrndx = Le(&file[0x3E], 2);
  // shoff is compared with the file size before it is subtracted, so the difference can't wrap.
  // The product of two 16-bit values can't overflow 64 bits. A table without entries fails too,
  // since shstrndx >= 0 then holds.
  if (shentsize < 64 || shstrndx >= shnum || shoff > file.size() || shnum * shentsize > file.size() - shoff) return out;
  // Valid for i < shnum only. The checks above place each such header, with at least 64 bytes,
  // inside the file.
  auto header = [&](uint64_t i) { return &file[shoff + i * shentsize]; };
  const uint64_t strings = Le(header(shstrndx) + 0x18, 8), stringsize = Le(header(shstrndx) + 0x20, 8);
  // The same order of tests as for the header table: first the offset, then the size against what
  // is left behind it.
  if (strings > file.size() || stringsize > file.size() - strings) return out;
  for (uint64_t i = 0; i < shnum; i++) {
    const unsigned char* h = header(i);
    const uint64_t name = Le(h, 4), offset = Le(h + 0x18, 8), size = Le(h + 0x20, 8);
    // The name offset must lie inside the string table before it is used as an index. Only
    // PROGBITS sections are taken; a NOBITS section, for one, has a size but no bytes in the file.
    if (name >= stringsize || Le(h + 4, 4) != 1 /* PROGBITS */) continue;
    // strnlen stops at the table's end, so a last name without its terminating zero is not read
    // beyond the table.
    const std::string sectionname(reinterpret_cast<const char*>(&file[strings + name]),
                                  strnlen(reinterpret_cast<const char*>(&file[strings + name]), stringsize - name));
    bool wanted = false;
    for (const std::string& n : names) wanted |= n == sectionname;
    // A section whose bytes would reach past the file's end is left out; the others are still
    // returned.
    if (!wanted || offset > file.size() || size > file.size() - offset) continue;
    Section s;
    s.name = sectionname;
    s.address = Le(h + 0x10, 8);
    s.bytes.assign(file.begin() + long(offset), file.begin() + long(offset + size));
    out.push_back(std::move(s));
  }
  return out;
}

// Looks for an executable `program` in the directories of PATH. The loop runs while at <= size and
// at moves one past each separator: "/bin:/usr/bin" gives [0, 4) and [5, 13), then at = 14 passes
// the size 13 and ends it.
bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  // An unset PATH counts as empty, which finds nothing and so lets the library test skip.
  std::string dirs = path ? path : "";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(at, end - at);
    // Empty entries, as from "::", are passed over instead of being looked up as "/program".
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// Accepts lower-case digits only, without 0x, the form in which objdump prints addresses and
// direct branch targets. An operand such as *%rax fails, which is how FieldOf tells indirect
// branches from direct ones.
bool IsHex(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// What the disassembler says of one instruction's field: the target of a
// direct call, jmp or jcc whose last four bytes are its rel32, or of a
// (%rip) operand (printed in a comment); `hastarget` false when it prints none.
struct Expected {
  Field field = Field::None;
  // While this is false the comparison checks only the kind of field, not where it points.
  bool hastarget = false;
  uint64_t target = 0;
};

// Derives the expected field from the printed text, not from Decode, so that the two are
// independent. `end` is the address behind the instruction, from which a relative branch counts.
Expected FieldOf(const std::string& text, uint64_t end, const unsigned char* bytes, size_t length) {
  Expected e;
  // Looked for before the branch mnemonics, because an indirect call through memory, call
  // *x(%rip), holds a RIP operand and no rel32. A (%eip) operand does not match and stays None, as
  // Decode does not report it either.
  const size_t rip = text.find("(%rip)");
  if (rip != std::string::npos) {
    e.field = Field::RipRelative;
    const size_t comment = text.find("# ", rip);
    if (comment != std::string::npos) {
      e.hastarget = true;
      // stoull stops at the first character that is no hex digit, so a symbol name in angle
      // brackets behind the address does no harm.
      e.target = std::stoull(text.substr(comment + 2), nullptr, 16);
    }
    return e;
  }
  // The words of the text: prefixes (bnd, notrack, ds, ...), the mnemonic
  // (with a ,pt or ,pn hint), the operand.
  std::vector<std::string> words;
  // Splits at runs of blanks and tabs. start is at or behind at and stop lies behind start, so
  // each turn consumes one word or ends the loop.
  for (size_t at = 0; at < text.size();) {
    const size_t start = text.find_first_not_of(" \t", at);
    if (start == std::string::npos) break;
    const size_t stop = text.find_first_of(" \t", start);
    words.push_back(text.substr(start, stop == std::string::npos ? std::string::npos : stop - start));
    at = stop == std::string::npos ? text.size() : stop;
  }
  // A word can be the mnemonic only if an operand follows it, hence w + 1. Words in front that are
  // no call or jump, such as bnd or notrack, are stepped over.
  for (size_t w = 0; w + 1 < words.size(); w++) {
    // Cuts off a branch hint: "jne,pn" becomes "jne". Without a comma find returns npos and substr
    // keeps the whole word.
    const std::string mnemonic = words[w].substr(0, words[w].find(','));
    if (mnemonic != "call" && mnemonic != "callq" && mnemonic[0] != 'j') continue;
    // An indirect operand is not plain hex, and a rel32 branch takes at least five bytes, an
    // opcode and four for the field. This drops jmp rel8 with its two bytes.
    if (!IsHex(words[w + 1]) || length < 5) break;
    const uint64_t target = std::stoull(words[w + 1], nullptr, 16);
    // The printed target must follow from the last four bytes: e8 fb 07 00 00 at 0x1000 ends at
    // 0x1005, and 0x1005 + 0x7fb = 0x1800. Short branches lengthened by prefixes, and rel16 ones,
    // fail this sum and stay without a field.
    if (end + uint64_t(int64_t(Field32(bytes + length - 4))) == target)
      e.field = Field::Branch, e.hastarget = true, e.target = target;
    break;
  }
  return e;
}

// Where the disassembler and Decode part by design, found from the raw
// bytes and the text alone (these occur in the data that some libraries keep
// in their code):
enum class Known {
  // No listed difference applies, so a disagreement counts as a mismatch.
  No,
  EndsAtRex,        // it ends an instruction at a REX followed by another prefix; the CPU ignores that REX and goes on
  JoinsWait,        // it joins wait (9B) with the x87 instruction after it (fstenv, fstsw, ...): two instructions
  Rel16Branch,      // 66 E8, E9, 0F 8x without REX.W: it takes rel16, Decode rel32 without reporting the field
  PrefixedVex,      // 66, F0, F2, F3 or a REX before VEX, EVEX or XOP: it decodes on, the CPU faults
  // Not a difference but the number of values; it sizes the counters in Comparison and ends the
  // loop that prints them.
  KnownCount,
};
// Indexed by Known, so both must keep the same order. The first text is empty because the report
// starts at index 1.
const char* const knownnames[] = {"", "ending at a REX", "wait joined", "rel16 branches", "prefixed VEX"};

// Sorts a disagreement into one of the kinds above. It only names the kind; KnownAgrees then
// decides whether Decode gave the answer that belongs to it.
Known KnownOf(const std::vector<unsigned char>& raw, const std::string& text) {
  const size_t lastword = text.find_last_of(' ');
  const std::string last = text.substr(lastword == std::string::npos ? 0 : lastword + 1);
  // A REX that ends the printed instruction appears as its last word, "rex" or "rex.W" and the
  // like. rfind with position 0 tests for a leading "rex." only.
  if (last == "rex" || last.rfind("rex.", 0) == 0) return Known::EndsAtRex;
  // A lone 9B is wait itself, on which both sides agree; with more bytes the x87 instruction has
  // been joined to it.
  if (raw[0] == 0x9B && raw.size() > 1) return Known::JoinsWait;
  // The prefixes in front of the opcode.
  size_t i = 0;
  // operandsize notes a 66 anywhere among the prefixes. novex notes a prefix that may not stand
  // before VEX, EVEX or XOP.
  bool operandsize = false, novex = false, rexw = false;
  unsigned rex = 0;
  for (; i < raw.size(); i++) {
    const unsigned char b = raw[i];
    // 40 to 4F are the REX prefixes. The last one read is kept, and only while no other prefix
    // follows it.
    if ((b & 0xF0) == 0x40) {
      rex = b;
      continue;
    }
    // The first byte that is neither a REX nor one of these eleven prefixes is the opcode, and i
    // stays on it.
    if (b != 0x66 && b != 0x67 && b != 0xF0 && b != 0xF2 && b != 0xF3 && b != 0x2E && b != 0x36 && b != 0x3E &&
        b != 0x26 && b != 0x64 && b != 0x65)
      break;
    operandsize |= b == 0x66;
    novex |= b == 0x66 || b == 0xF0 || b == 0xF2 || b == 0xF3;
    // A legacy prefix behind a REX cancels it: in 48 66 05 the W of 48 no longer counts, and the
    // immediate has 16 bits.
    rex = 0;
  }
  // Bit 3 of a REX is W, so this is true for 48 to 4F.
  rexw = (rex & 8) != 0;
  // The tests below read the byte behind the opcode. Each encoding they look for has one, so a
  // shorter input is none of them.
  if (i + 1 >= raw.size()) return Known::No;
  const unsigned char op = raw[i], next = raw[i + 1];
  // 0F 80 to 0F 8F are the conditional branches with a long displacement. REX.W overrides 66, so
  // with it both sides read rel32 and nothing needs excusing.
  if (operandsize && !rexw && (op == 0xE8 || op == 0xE9 || (op == 0x0F && (next & 0xF0) == 0x80)))
    return Known::Rel16Branch;
  // 8F is shared with pop, whose reg bits are 0: c0 & 38 is 0 in 8f c0, while e8 & 38 is 28 in the
  // XOP form 8f e8.
  const bool vex = op == 0xC4 || op == 0xC5 || op == 0x62 || (op == 0x8F && (next & 0x38) != 0);
  // 67 and the segment prefixes are not in novex, since they may precede VEX; a disagreement
  // behind those alone remains a mismatch.
  if (vex && (novex || rex != 0)) return Known::PrefixedVex;
  return Known::No;
}

// What Decode must give where the disassembler parts by design.
bool KnownAgrees(Known known, Instruction d, size_t length) {
  switch (known) {
    // Decode goes on past the REX and so covers more bytes than were printed, or answers 1 when
    // what follows makes no instruction.
    case Known::EndsAtRex: return d.length > length || d.length == 1;
    case Known::JoinsWait:
    // One answer for two reasons: wait is an instruction of one byte, and a prefixed VEX is none
    // at all, which also gives length 1.
    case Known::PrefixedVex: return d.length == 1 && d.field == Field::None;
    // rel32 is two bytes longer than rel16: 66 e8 with two bytes more is 4 long for the
    // disassembler and 6 for Decode.
    case Known::Rel16Branch: return d.length == length + 2 && d.field == Field::None;
    default: return false;
  }
}

// The tally for one library. Each instruction compared ends in one of three ways: agreed, a known
// difference, or a mismatch. branches and riprelative count agreed ones only.
struct Comparison {
  long instructions = 0, branches = 0, riprelative = 0, notinstructions = 0, mismatches = 0;
  long known[int(Known::KnownCount)] = {};
  // Text of the first 20 mismatches only, so that a broad failure stays readable; `mismatches`
  // counts them all.
  std::string firstmismatches;
};

// Runs the disassembler over `sections` of `path` and compares each
// instruction it prints with Decode at the same address.
void CompareWithDisassembler(const std::string& path, const std::vector<Section>& sections, Comparison* c) {
  // -w keeps an instruction on one line. Without it objdump continues the bytes of long ones on a
  // second line, and the first would show only part of them.
  std::string command = "objdump -d -w";
  for (const Section& s : sections) command += " -j " + s.name;
  command += " '" + path + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  // gtest's ASSERT macros return from the enclosing function and need it to return void, so the
  // results go out through c.
  ASSERT_NE(pipe, nullptr);
  const Section* section = nullptr;
  // getline allocates and enlarges this buffer as needed, starting from null; it is reused for
  // each line and released after the loop.
  char* linebuffer = nullptr;
  size_t capacity = 0;
  ssize_t got;
  while ((got = getline(&linebuffer, &capacity, pipe)) > 0) {
    std::string line(linebuffer, size_t(got));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.rfind("Disassembly of section ", 0) == 0) {
      // Cleared first, so that the lines of a section that was not read are skipped instead of
      // being checked against the previous section's bytes.
      section = nullptr;
      // The heading's fixed text has 23 characters and a colon closes the line, so size - 24
      // leaves the name: ".text:" gives ".text".
      const std::string name = line.substr(23, line.size() - 24);
      for (const Section& s : sections)
        if (s.name == name) section = &s;
      continue;
    }
    // "  addr:\tbytes   \ttext"
    const size_t colon = line.find(":\t");
    // Blank lines and symbol headings have no colon followed by a tab, so only instruction lines
    // get past this.
    if (section == nullptr || colon == std::string::npos) continue;
    const size_t first = line.find_first_not_of(' ');
    const std::string address = line.substr(first, colon - first);
    if (!IsHex(address)) continue;
    // The search starts behind the first tab, so it finds the second one, which separates the
    // bytes from the text.
    const size_t textat = line.find('\t', colon + 2);
    const std::vector<unsigned char> raw =
        FromHex(line.substr(colon + 2, textat == std::string::npos ? std::string::npos : textat - colon - 2));
    const std::string text = textat == std::string::npos ? "" : line.substr(textat + 1);
    if (raw.empty() || text.empty()) continue;
    // No instruction: bytes it cannot decode, and those it leaves as data
    // where an instruction would cross a symbol or the section's end.
    if (text.find("(bad)") != std::string::npos || text.rfind(".byte", 0) == 0) {
      c->notinstructions++;
      continue;
    }
    // If addr were below the section's start, `at` would wrap to a huge value; the next line
    // therefore tests addr itself as well.
    const uint64_t addr = std::stoull(address, nullptr, 16), at = addr - section->address;
    ASSERT_TRUE(addr >= section->address && at + raw.size() <= section->bytes.size()) << line;
    const unsigned char* bytes = section->bytes.data() + at;
    // Shows that both sides look at the same bytes, so a later difference lies in the decoding and
    // not in ReadSections or in the parsing of the line.
    ASSERT_EQ(std::memcmp(bytes, raw.data(), raw.size()), 0) << line;

    // Decode is offered the rest of the section, not just the printed bytes; otherwise the printed
    // length would give it a hint.
    const Instruction d = Decode(bytes, section->bytes.size() - at);
    const uint64_t end = addr + raw.size();
    const Expected want = FieldOf(text, end, bytes, raw.size());
    c->instructions++;
    bool agrees = d.length == raw.size() && d.field == want.field;
    if (agrees && d.field != Field::None) {
      // The displacement counts from the instruction's end, immediates included. For 83 3d 11 22
      // 33 44 05 that is addr + 7 + 0x44332211, not the end of the field at addr + 6.
      const uint64_t target = addr + d.length + uint64_t(int64_t(Field32(bytes + d.fieldat)));
      agrees = !want.hastarget || target == want.target;
    }
    if (agrees) {
      c->branches += d.field == Field::Branch;
      c->riprelative += d.field == Field::RipRelative;
      continue;
    }
    // The listed differences are consulted only after a disagreement, and Decode's answer must
    // still be the one expected for that kind.
    const Known known = KnownOf(raw, text);
    if (known != Known::No && KnownAgrees(known, d, raw.size())) {
      c->known[int(known)]++;
      continue;
    }
    // The counter advances for each mismatch, but text is added only while its old value is below
    // 20.
    if (c->mismatches++ < 20)
      c->firstmismatches +=
          "\n  " + line + "\n    decoded as " + Describe(d) + ", wanted field " + FieldName(want.field);
  }
  free(linebuffer);
  pclose(pipe);
}

// Decode against the system's disassembler, at every instruction it prints in
// the code of a few libraries of this machine: the same lengths, the same
// branch and RIP-relative fields, the same targets, but where the two part
// by design (Known).
TEST(X86Decode, AgreesWithTheSystemDisassemblerOnLibraries) {
  if (!OnPath("objdump")) GTEST_SKIP() << "no objdump on PATH";
  const char* libraries[] = {"libc.so.6", "libstdc++.so.6", "libcrypto.so.3"};
  // The first directory that yields sections wins and the break below ends the search, so a
  // library reachable through both paths is compared once.
  const char* dirs[] = {"/lib/x86_64-linux-gnu/", "/usr/lib/x86_64-linux-gnu/"};
  int compared = 0;
  for (const char* library : libraries) {
    for (const char* dir : dirs) {
      const std::string path = std::string(dir) + library;
      const std::vector<Section> sections = ReadSections(path, {".text", ".plt", ".plt.sec", ".plt.got"});
      // Missing files and files that are no x86-64 ELF both come back empty, and the next
      // directory is tried.
      if (sections.empty()) continue;
      Comparison c;
      CompareWithDisassembler(path, sections, &c);
      // Without a lower bound, output that was empty or could not be parsed would pass with zero
      // mismatches.
      EXPECT_GT(c.instructions, 10000) << path;
      EXPECT_EQ(c.mismatches, 0) << path << ", first ones:" << c.firstmismatches;
      std::string known;
      for (int k = 1; k < int(Known::KnownCount); k++)
        known += ", " + std::to_string(c.known[k]) + " " + knownnames[k];
      std::printf("%s: %ld instructions (%ld rel32 branches, %ld RIP-relative), %ld not instructions%s, "
                  "%ld mismatches\n",
                  path.c_str(), c.instructions, c.branches, c.riprelative, c.notinstructions, known.c_str(),
                  c.mismatches);
      compared++;
      break;
    }
  }
  // With no library found nothing has been checked, so the test reports itself as skipped rather
  // than passed.
  if (compared == 0) GTEST_SKIP() << "no x86-64 library found";
}

// Inputs cut at every length: Decode reads nothing beyond `available` (each
// input ends where its heap block does, for the sanitizer build), and its
// answer depends on the bytes it covers only: the whole input's instruction
// once all its bytes are available, none before.
TEST(X86Decode, ReadsNothingBeyondAvailableAndDependsOnlyOnTheBytesItCovers) {
  // Beyond the deepest read in the table above, 14 prefixes and a seven-byte EVEX start, 21 bytes
  // together, so the whole input is not itself a cut one.
  constexpr size_t Size = 32;
  // Bytes that lead into the decoder's branches: prefixes, REX, escapes, VEX, EVEX, XOP, SIB and RIP forms.
  const unsigned char leads[] = {0x66, 0x67, 0xF2, 0xF3, 0xF0, 0x2E, 0x40, 0x48, 0x4F, 0x0F,
                                 0x38, 0x3A, 0xC4, 0xC5, 0x62, 0x8F, 0x05, 0x25, 0x04, 0x84};
  // One slice of 32 bytes for each opening and tail, 65536 * 4 * 32 = 8 MiB in all.
  const lumtest::Bytes noise = lumtest::Noise(65536 * 4 * Size, 11);
  // A single block serves all inputs. A cut input is copied to its last n bytes, so the first byte
  // beyond `available` is also the first beyond the block.
  std::unique_ptr<unsigned char[]> block(new unsigned char[Size]);
  long failures = 0;
  // Goes through all pairs of first two bytes, high byte first: 0x0f84 makes an input that opens
  // with 0f 84. The four tails vary what follows.
  for (unsigned first = 0; first < 65536; first++) {
    for (unsigned tail = 0; tail < 4; tail++) {
      unsigned char bytes[Size];
      std::memcpy(bytes, noise.data() + (size_t(first) * 4 + tail) * Size, Size);
      bytes[0] = static_cast<unsigned char>(first >> 8);
      bytes[1] = static_cast<unsigned char>(first);
      // Half the tails lean on the leading bytes, so that chains of prefixes and maps are reached.
      if (tail >= 2)
        for (size_t k = 2; k < Size; k++)
          if (bytes[k] & 1) bytes[k] = leads[bytes[k] % sizeof leads];
      std::memcpy(block.get(), bytes, Size);
      const Instruction whole = Decode(block.get(), Size);
      // What holds for any answer: a length of 1 to 15, and either no field at offset 0, or a
      // field behind at least one opcode byte whose four bytes lie within the length. e8 is the
      // tightest case, 1 + 4 = 5.
      const bool possible = whole.length >= 1 && whole.length <= 15 &&
                            (whole.field == Field::None ? whole.fieldat == 0
                                                        : whole.fieldat >= 1 && whole.fieldat + 4 <= whole.length);
      // failures++ runs only when the answer is impossible. The count is shared with the check
      // below, so at most ten messages appear in the whole test.
      if (!possible && failures++ < 10) ADD_FAILURE() << "impossible answer " << Describe(whole);
      for (size_t n = 0; n < Size; n++) {
        std::memcpy(block.get() + Size - n, bytes, n);
        const Instruction got = Decode(block.get() + Size - n, n);
        // For a whole instruction of 5 bytes, n = 0 to 4 must give NoInstruction and n = 5 to 31
        // the same answer as all 32 bytes. If the whole input is refused, its length is 1, and so
        // each cut must be refused too.
        const Instruction want = n >= whole.length ? whole : NoInstruction;
        if (!Same(got, want) && failures++ < 10) {
          // Three characters a byte and one terminator, 97 in all. Each snprintf writes two
          // digits, a space and a zero, and the next one overwrites that zero.
          char hex[3 * Size + 1];
          for (size_t k = 0; k < Size; k++) std::snprintf(hex + 3 * k, 4, "%02x ", bytes[k]);
          ADD_FAILURE() << hex << "with " << n << " available: " << Describe(got) << ", wanted " << Describe(want);
        }
      }
    }
  }
  // Fails on the full count, including the failures past the tenth that printed no message.
  EXPECT_EQ(failures, 0);
}

}  // namespace
