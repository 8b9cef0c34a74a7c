#include "x86.h"

namespace lum::exe::x86 {

namespace {

// An opcode's entry: whether a ModRM byte follows it and which immediate
// comes after the ModRM operand, or that the byte is handled apart (a
// prefix, an escape to another map, the start of a VEX, EVEX or XOP
// instruction, no instruction at all).
enum Entry : uint8_t {
  // The immediate kinds, in the low four bits.
  NoImm = 0,
  Imm8,
  Imm16,
  Imm16Imm8,  // C8 enter: iw ib
  Imm32,
  ImmZ,       // 2 bytes with a 66 prefix and no REX.W, else 4
  ImmV,       // B8+r: 2 with 66 and no REX.W, 8 with REX.W, else 4
  Moffs,      // A0-A3: 8 bytes, 4 with a 67 prefix
  Rel8,
  Rel32,      // E8, E9, 0F 80-8F: the Branch field
  TestImm8,   // F6: ib for /0 and /1 (test), none for the rest of the group
  TestImmZ,   // F7: iz for /0 and /1 (test), none for the rest of the group
  TwoImm8IfPrefixed,  // 0F 78: ib ib with 66 (extrq) or F2 (insertq); none without (vmread)
  ImmMask = 0x0F,

  HasModRM = 0x80,
  // With HasModRM: mod is ignored, there is no memory operand (0F 20-23,
  // mov to and from control and debug registers).
  RegisterOnly = 0x40,

  // The bytes handled apart, between the immediate kinds and HasModRM.
  Prefix = 0x10,  // a legacy prefix
  Rex = 0x20,     // 40-4F
  Escape = 0x30,  // 0F in the one-byte map, 38 and 3A in the 0F map
  Extended = 0x40,  // C4 (VEX3), C5 (VEX2), 62 (EVEX), 8F (pop, or XOP when ModRM.reg is not 0)
  Invalid = 0x50,   // no instruction in 64-bit mode
};

constexpr bool HandledApart(uint8_t entry) { return entry >= Prefix && entry < HasModRM; }

using Table = uint8_t[256];

// One letter per opcode, 16 to a row:
//   .  nothing follows        m  ModRM          c  ModRM, register form only
//   1  imm8     2  imm16      3  imm16 imm8     Z  iz         V  iv (imm64 with REX.W)
//   M  moffs    r  rel8       R  rel32          b  ModRM imm8 d  ModRM imm32
//   z  ModRM iz f  F6 group   F  F7 group       q  0F 78
//   p  prefix   x  REX        e  escape         s  VEX, EVEX, XOP or 8F
//   !  invalid
constexpr uint8_t EntryOf(char letter) {
  switch (letter) {
    case '.': return NoImm;
    case 'm': return HasModRM;
    case 'c': return HasModRM | RegisterOnly;
    case '1': return Imm8;
    case '2': return Imm16;
    case '3': return Imm16Imm8;
    case 'Z': return ImmZ;
    case 'V': return ImmV;
    case 'M': return Moffs;
    case 'r': return Rel8;
    case 'R': return Rel32;
    case 'b': return HasModRM | Imm8;
    case 'd': return HasModRM | Imm32;
    case 'z': return HasModRM | ImmZ;
    case 'f': return HasModRM | TestImm8;
    case 'F': return HasModRM | TestImmZ;
    case 'q': return HasModRM | TwoImm8IfPrefixed;
    case 'p': return Prefix;
    case 'x': return Rex;
    case 'e': return Escape;
    case 's': return Extended;
    default: return Invalid;  // '!'
  }
}

struct OpcodeMap {
  Table entries;
};

constexpr OpcodeMap MapOf(const char (&letters)[257]) {
  OpcodeMap map{};
  for (int i = 0; i < 256; i++) map.entries[i] = EntryOf(letters[i]);
  return map;
}

// The one-byte map. No instruction in 64-bit mode: 06, 07, 0E, 16, 17, 1E,
// 1F (segment pushes and pops), 27, 2F, 37, 3F (decimal adjusts), 60, 61
// (pusha, popa), 82 (the alias of 80), 9A, EA (far call and jump with a
// pointer), CE (into), D4, D5 (aam, aad), D6 (salc). C4, C5 and 62 are
// always VEX and EVEX (les, lds and bound do not exist). FE and FF take
// ModRM whatever their reg; C6 and C7 take their immediate whatever their reg
// (C6 F8 xabort ib and C7 F8 xbegin rel32/rel16 are lengths alike; xbegin's
// field is not reported).
constexpr OpcodeMap OneByte = MapOf(
    // 0 1 2 3 4 5 6 7 8 9 A B C D E F
    "mmmm1Z!!mmmm1Z!e"  // 0_
    "mmmm1Z!!mmmm1Z!!"  // 1_
    "mmmm1Zp!mmmm1Zp!"  // 2_
    "mmmm1Zp!mmmm1Zp!"  // 3_
    "xxxxxxxxxxxxxxxx"  // 4_
    "................"  // 5_
    "!!smppppZz1b...."  // 6_
    "rrrrrrrrrrrrrrrr"  // 7_
    "bz!bmmmmmmmmmmms"  // 8_
    "..........!....."  // 9_
    "MMMM....1Z......"  // A_
    "11111111VVVVVVVV"  // B_
    "bb2.ssbz3.2..1!."  // C_
    "mmmm!!!.mmmmmmmm"  // D_
    "rrrr1111RR!r...."  // E_
    "p.pp..fF......mm"  // F_
);

// The 0F map. 0F 0F is 3DNow!: ModRM, then the operation's byte, laid out
// as an imm8. 0F FF (ud0) and 0F B9 (ud1) take ModRM; so do 0F A6 and A7,
// the register forms of the PadLock instructions of some CPUs. No
// instruction: 04, 0A, 0C, 24-27 (mov to test registers and the old SSE5
// bytes), 36, 39, 3B-3F, 7A, 7B.
constexpr OpcodeMap TwoByte = MapOf(
    // 0 1 2 3 4 5 6 7 8 9 A B C D E F
    "mmmm!.....!.!m.b"  // 0_
    "mmmmmmmmmmmmmmmm"  // 1_
    "cccc!!!!mmmmmmmm"  // 2_
    "......!.e!e!!!!!"  // 3_
    "mmmmmmmmmmmmmmmm"  // 4_
    "mmmmmmmmmmmmmmmm"  // 5_
    "mmmmmmmmmmmmmmmm"  // 6_
    "bbbbmmm.qm!!mmmm"  // 7_
    "RRRRRRRRRRRRRRRR"  // 8_
    "mmmmmmmmmmmmmmmm"  // 9_
    "...mbmmm...mbmmm"  // A_
    "mmmmmmmmmmbmmmmm"  // B_
    "mmbmbbbm........"  // C_
    "mmmmmmmmmmmmmmmm"  // D_
    "mmmmmmmmmmmmmmmm"  // E_
    "mmmmmmmmmmmmmmmm"  // F_
);

// The 0F map of VEX and EVEX instructions: every opcode takes ModRM but 77
// (vzeroupper, vzeroall); the imm8s are those of the legacy map's vector
// instructions. Opcodes that exist in neither form decode alike, as ModRM.
constexpr OpcodeMap VexTwoByte = MapOf(
    // 0 1 2 3 4 5 6 7 8 9 A B C D E F
    "mmmmmmmmmmmmmmmm"  // 0_
    "mmmmmmmmmmmmmmmm"  // 1_
    "mmmmmmmmmmmmmmmm"  // 2_
    "mmmmmmmmmmmmmmmm"  // 3_
    "mmmmmmmmmmmmmmmm"  // 4_
    "mmmmmmmmmmmmmmmm"  // 5_
    "mmmmmmmmmmmmmmmm"  // 6_
    "bbbbmmm.mmmmmmmm"  // 7_
    "mmmmmmmmmmmmmmmm"  // 8_
    "mmmmmmmmmmmmmmmm"  // 9_
    "mmmmmmmmmmmmmmmm"  // A_
    "mmmmmmmmmmmmmmmm"  // B_
    "mmbmbbbmmmmmmmmm"  // C_
    "mmmmmmmmmmmmmmmm"  // D_
    "mmmmmmmmmmmmmmmm"  // E_
    "mmmmmmmmmmmmmmmm"  // F_
);

// The legacy prefixes that count for lengths and for VEX.
enum PrefixBit : unsigned {
  OperandSize = 1,  // 66
  AddressSize = 2,  // 67
  RepNe = 4,        // F2
  NoVex = 8,        // 66, F0, F2, F3: a VEX, EVEX or XOP instruction after one of them faults
};

// Inside, an instruction travels as length | field << 8 | fieldat << 16:
// a struct of three bytes built field by field would go through memory on
// the way out (a store of each byte and a wider load), on the sweep's
// critical path.
using Packed = uint32_t;
constexpr Packed Pack(size_t length, Field field, size_t fieldat) {
  return Packed(length) | Packed(field) << 8 | Packed(fieldat) << 16;
}
constexpr Packed NoInstruction = Pack(1, Field::None, 0);

// What follows a ModRM byte: displacement bytes, a SIB byte, whether the
// operand is RIP-relative. Looked up rather than tested bit by bit, since
// the branches of a sweep over code would mostly be guessed wrong.
enum ModRMForm : uint8_t {
  DispMask = 7,      // 0, 1 or 4 bytes
  FollowsSib = 8,    // rm 100
  SibNoBase = 16,    // mod 00 with a SIB: base 101 means a disp32 and no base (absolute, not RIP-relative)
  RipDisp = 32,      // mod 00 rm 101: disp32 from the instruction's end (rm 101 whatever REX.B says)
};

struct ModRMForms {
  uint8_t forms[256];
};

constexpr ModRMForms MakeModRMForms() {
  ModRMForms t{};
  for (unsigned m = 0; m < 256; m++) {
    const unsigned mod = m >> 6, rm = m & 7;
    uint8_t form = 0;
    if (mod == 0 && rm == 4) form = FollowsSib | SibNoBase;
    if (mod == 0 && rm == 5) form = 4 | RipDisp;
    if (mod == 1) form = 1 | (rm == 4 ? FollowsSib : 0);
    if (mod == 2) form = 4 | (rm == 4 ? FollowsSib : 0);
    t.forms[m] = form;
  }
  return t;
}
constexpr ModRMForms ModRMTable = MakeModRMForms();

// An immediate's bytes by its kind and what sizes it: the operand size (66
// without REX.W; REX.W), the address size (67), whether ModRM.reg is 0 or 1
// (the test forms of F6 and F7), and 66 or F2 (0F 78). Rel32 adds BranchField
// where its field is reported.
constexpr unsigned Short16 = 1;      // 66 and no REX.W
constexpr unsigned RexW = 2;
constexpr unsigned Address32 = 4;    // 67
constexpr unsigned TestForm = 8;     // ModRM.reg 0 or 1
constexpr unsigned PrefixedSse = 16;  // 66 or F2
constexpr unsigned ModeCount = 32;
constexpr uint8_t BranchField = 0x10;

struct ImmSizes {
  uint8_t bytes[16 * ModeCount];
};

constexpr uint8_t ImmBytes(unsigned kind, unsigned mode) {
  const uint8_t z = (mode & Short16) ? 2 : 4;
  switch (kind) {
    case Imm8: case Rel8: return 1;
    case Imm16: return 2;
    case Imm16Imm8: return 3;
    case Imm32: return 4;
    case ImmZ: return z;
    case ImmV: return (mode & RexW) ? 8 : z;
    case Moffs: return (mode & Address32) ? 4 : 8;
    // With 66 and no REX.W, vendors disagree (rel16 or rel32): the length
    // follows the rule that keeps rel32, and the field is not reported. REX.W
    // makes the operand 64 bits for all (as in the padded TLS call 66 66 48 E8).
    case Rel32: return (mode & Short16) ? 4 : 4 | BranchField;
    case TestImm8: return (mode & TestForm) ? 1 : 0;
    case TestImmZ: return (mode & TestForm) ? z : 0;
    case TwoImm8IfPrefixed: return (mode & PrefixedSse) ? 2 : 0;
    default: return 0;
  }
}

constexpr ImmSizes MakeImmSizes() {
  ImmSizes t{};
  for (unsigned kind = 0; kind < 16; kind++)
    for (unsigned mode = 0; mode < ModeCount; mode++) t.bytes[kind * ModeCount + mode] = ImmBytes(kind, mode);
  return t;
}
constexpr ImmSizes ImmTable = MakeImmSizes();

// The steps below come in two forms by `Bounded`: one checks every read
// against `limit` (for the last bytes of a buffer), the other does not (for
// the rest: the caller has Reach bytes then, and the 15-byte check at the
// end refuses whatever a check on a read would have, since every byte read
// counts in the length). The furthest read is p[20]: 14 prefixes, a VEX or
// EVEX payload and its opcode, ModRM, SIB.
constexpr size_t Reach = 21;

template <bool Bounded>
inline bool Beyond(size_t i, size_t limit) {
  return Bounded && i >= limit;
}

// The rest of an instruction whose opcode ends before p[at]: the ModRM
// operand (SIB, displacement) and the immediate that `entry` gives. A sweep
// over code meets a different kind of instruction at almost every step,
// which branches would mostly guess wrong, so this computes with 0s and 1s
// and masks instead, and reads the bytes it may not need all the same
// (without a ModRM, or when it is no SIB). Bounded, it reads p[0] in place
// of a missing ModRM and checks the SIB's read.
template <bool Bounded>
inline Packed Operands(const unsigned char* p, size_t at, size_t limit, uint8_t entry, unsigned prefixes,
                       unsigned rexw) {
  size_t i = at;
  const unsigned hasmodrm = entry >> 7;
  const unsigned modrm = p[!Bounded || i < limit ? i : 0];
  unsigned form = ModRMTable.forms[modrm] & (0u - (hasmodrm & ((entry & RegisterOnly) == 0)));
  i += hasmodrm;  // past `limit` when the ModRM is missing, which the last check refuses
  if (Bounded && (form & FollowsSib) && i >= limit) return NoInstruction;
  const unsigned sib = p[!Bounded || i < limit ? i : 0];
  form |= ((form & SibNoBase) != 0 && (sib & 7) == 5) << 2;
  i += (form & FollowsSib) != 0;
  const size_t ripat = i;
  i += form & DispMask;
  const unsigned short16 = (prefixes & OperandSize) != 0 && !rexw;
  const unsigned mode = short16 * Short16 | rexw * RexW | ((prefixes & AddressSize) != 0) * Address32 |
                        (hasmodrm & ((modrm & 0x30) == 0)) * TestForm |
                        ((prefixes & (OperandSize | RepNe)) != 0) * PrefixedSse;
  const unsigned imm = ImmTable.bytes[(entry & ImmMask) * ModeCount + mode];
  const size_t branchat = i;
  i += imm & 15;
  if (i > limit) return NoInstruction;
  // With 67, mod 00 rm 101 is EIP-relative (the sum wraps at 32 bits): not
  // reported. At most one field: the Rel32 opcodes take no ModRM.
  const size_t rip = (form & RipDisp) != 0 && !(prefixes & AddressSize), branch = (imm & BranchField) != 0;
  return Pack(i, Field(branch * size_t(Field::Branch) + rip * size_t(Field::RipRelative)),
              (ripat & (0 - rip)) | (branchat & (0 - branch)));
}

// A VEX (C4, C5), EVEX (62) or XOP (8F) instruction whose first byte is
// p[at - 1]. Its opcode map comes from its payload: VEX and EVEX 0F, 0F38
// (no immediate), 0F3A (imm8), EVEX also 5 and 6 (no immediate); XOP 8
// (imm8), 9 (none), A (imm32). Other maps (EVEX 4 and 7 among them) are
// treated as no instruction. A 66, F0, F2, F3 or REX in front makes it fault:
// no instruction either. Reserved payload bits are not checked.
template <bool Bounded>
inline Packed Extension(const unsigned char* p, size_t at, size_t limit, unsigned opcode, unsigned prefixes,
                        unsigned rex) {
  if ((prefixes & NoVex) || rex) return NoInstruction;
  const size_t payload = opcode == 0xC5 ? 1 : opcode == 0x62 ? 3 : 2;
  if (Beyond<Bounded>(at + payload, limit)) return NoInstruction;  // the payload and the opcode
  const unsigned map = opcode == 0xC5 ? 1 : opcode == 0x62 ? p[at] & 7 : p[at] & 0x1F;
  const unsigned op = p[at + payload];
  uint8_t entry;
  if (opcode == 0x8F) {
    if (map == 8) entry = HasModRM | Imm8;
    else if (map == 9) entry = HasModRM;
    else if (map == 10) entry = HasModRM | Imm32;
    else return NoInstruction;
  } else if (map == 1) {
    entry = VexTwoByte.entries[op];
  } else if (map == 2 || (opcode == 0x62 && (map == 5 || map == 6))) {
    entry = HasModRM;
  } else if (map == 3) {
    entry = HasModRM | Imm8;
  } else {
    return NoInstruction;
  }
  return Operands<Bounded>(p, at + payload + 1, limit, entry, prefixes & AddressSize, 0);
}

// Legacy prefixes may come in any order and repeat; a REX counts only
// directly before the opcode (one followed by a legacy prefix is ignored,
// of several in a row the last counts). All of them count in the length.
template <bool Bounded>
Packed DecodeFrom(const unsigned char* p, size_t limit) {
  size_t i = 0;
  unsigned prefixes = 0, rex = 0;
  uint8_t entry;
  for (;;) {
    if (i >= limit) return NoInstruction;
    entry = OneByte.entries[p[i]];
    if (entry == Rex) {
      rex = p[i++];
      continue;
    }
    if (entry != Prefix) break;
    switch (p[i++]) {
      case 0x66: prefixes |= OperandSize | NoVex; break;
      case 0x67: prefixes |= AddressSize; break;
      case 0xF2: prefixes |= RepNe | NoVex; break;
      case 0xF0: case 0xF3: prefixes |= NoVex; break;
      default: break;  // segments
    }
    rex = 0;
  }
  const unsigned opcode = p[i++];
  const unsigned rexw = (rex >> 3) & 1;
  if (!HandledApart(entry)) return Operands<Bounded>(p, i, limit, entry, prefixes, rexw);
  switch (entry) {
    case Escape: {
      if (Beyond<Bounded>(i, limit)) return NoInstruction;
      const unsigned second = p[i++];
      entry = TwoByte.entries[second];
      if (entry == Escape) {
        // 0F 38 xx: ModRM, no immediate; 0F 3A xx: ModRM imm8.
        i++;
        entry = second == 0x38 ? HasModRM : HasModRM | Imm8;
      } else if (entry == Invalid) {
        return NoInstruction;
      }
      return Operands<Bounded>(p, i, limit, entry, prefixes, rexw);
    }
    case Extended:
      // 8F with ModRM.reg 0 is pop Ev; any other reg makes it XOP.
      if (opcode == 0x8F && !Beyond<Bounded>(i, limit) && (p[i] & 0x38) == 0)
        return Operands<Bounded>(p, i, limit, HasModRM, prefixes, rexw);
      return Extension<Bounded>(p, i, limit, opcode, prefixes, rex);
    default:
      return NoInstruction;
  }
}

// The usual instruction, when Reach bytes are there: no legacy prefix, at
// most one REX, an opcode of the one-byte or the 0F map (nine in ten of a
// library's instructions). Its entry comes without a branch on the REX or
// the 0F; what is left to DecodeFrom is the rest (legacy prefixes, 0F 38,
// 0F 3A, VEX, EVEX, XOP, 8F, no instruction).
inline Packed DecodeUsual(const unsigned char* p) {
  const unsigned rex = (p[0] & 0xF0) == 0x40;
  const unsigned first = OneByte.entries[p[rex]];
  const unsigned escaped = first == Escape;
  const unsigned second = TwoByte.entries[p[rex + 1]];
  const unsigned entry = first ^ ((first ^ second) & (0u - escaped));  // `second` after 0F, else `first`
  if (HandledApart(uint8_t(entry))) return DecodeFrom<false>(p, 15);
  return Operands<false>(p, 1 + rex + escaped, 15, uint8_t(entry), 0, rex & (p[0] >> 3));
}

// Apart from Decode, which unpacks its result: inlined, the compiler would
// unpack on each path and join the bytes through memory.
__attribute__((noinline)) Packed DecodePacked(const unsigned char* p, size_t available) {
  return available >= Reach ? DecodeUsual(p)
         : available == 0   ? NoInstruction
                            : DecodeFrom<true>(p, available < 15 ? available : 15);
}

}  // namespace

Instruction Decode(const unsigned char* p, size_t available) noexcept {
  const Packed packed = DecodePacked(p, available);
  return {uint8_t(packed), Field(uint8_t(packed >> 8)), uint8_t(packed >> 16)};
}

}  // namespace lum::exe::x86
