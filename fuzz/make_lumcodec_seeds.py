#!/usr/bin/env python3
"""Writes the seed corpus of the lumcodec_references fuzz target: small x86-64
ELF files compiled here from the C sources below, and damaged copies of them.

    make_lumcodec_seeds.py [OUTDIR]

Each file is named by the SHA-1 of its bytes, as libFuzzer names what it adds.
The programs are built with the host's x86-64 C compiler ($CC, else cc) at -O2:
a position-independent executable (the compiler's default link and, smaller,
with -z noseparate-code, also with packed relative relocations), one linked
without -pie, a shared object, and two without the C library (one static with
its symbol table kept, one static-pie); all but the first are stripped. A
different compiler gives different bytes, which is fine: the committed files
are what the fuzzer starts from, and this says how they came about.

Besides the files as built: damaged copies (cut short, header counts and
offsets out of range, an unwind table and a record that claim more than
there is, images at odd offsets), and copies whose ELF header padding picks
other copies and a hostile layout for the fuzz target (copies_seed), two of
them with a plausible layout written over their .comment section.

make_compact_seeds.py takes the two versions of each program from here
(Sample.pairs): the second has one function more, inserted in the middle.
"""
import hashlib
import os
import struct
import subprocess
import sys
import tempfile

from make_compact_seeds import varint, zigzag  # the compact format's numbers

# A program with a jump table (the dense switch), a table of function
# pointers (relative relocations), a zero-filled array (.bss) and calls into
# the C library.
PROGRAM = r"""
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int counter;
static char scratch[4096];

static int square(int x) { return x * x; }
static int twice(int x) { return 2 * x; }
static int negate(int x) { return -x; }
/* inserted */
static int (*const table[])(int) = {square, twice, negate /* listed */};

static const char *name(int k) {
  switch (k) {
    case 0: return "zero";
    case 1: return "one";
    case 2: return "two";
    case 3: return "three";
    case 4: return "four";
    case 5: return "five";
    case 6: return "six";
    default: return "many";
  }
}

int main(int argc, char **argv) {
  int v = argc > 1 ? atoi(argv[1]) : 3;
  for (unsigned i = 0; i < sizeof table / sizeof *table; i++) counter += table[i](v);
  snprintf(scratch, sizeof scratch, "%s %d", name(v), counter);
  puts(scratch);
  return (int)strlen(scratch) & 1;
}
"""
PROGRAM_INSERT = ("/* inserted */", "static int cube(int x) { return x * x * x + counter; }")
PROGRAM_LIST = ("/* listed */", ", cube")

# A shared object: exported functions and data, a pointer table, calls
# through its own procedure linkage table.
LIBRARY = r"""
#include <stdio.h>

int lib_calls;
static const char *const words[] = {"alpha", "beta", "gamma", "delta"};

const char *lib_word(int k) {
  lib_calls++;
  return words[k & 3];
}
/* inserted */
int lib_sum(const int *v, int n) {
  int s = 0;
  for (int i = 0; i < n; i++) s += v[i];
  return s;
}
void lib_print(int k) { printf("%s %d\n", lib_word(k), lib_calls /* listed */); }
"""
LIBRARY_INSERT = ("/* inserted */", "int lib_max(const int *v, int n) {\n"
                  "  int m = v[0];\n  for (int i = 1; i < n; i++) m = v[i] > m ? v[i] : m;\n  return m;\n}")
LIBRARY_LIST = ("/* listed */", " + lib_max(&lib_calls, 1)")

# Without the C library: a few hundred bytes of code and data.
TINY = r"""
static char buffer[256];

static long sys_write(int fd, const void *p, unsigned long n) {
  long r;
  __asm__ volatile("syscall" : "=a"(r) : "a"(1L), "D"((long)fd), "S"(p), "d"(n) : "rcx", "r11", "memory");
  return r;
}
static unsigned long fill(const char *s) {
  unsigned long n = 0;
  while (s[n]) {
    buffer[n] = s[n];
    n++;
  }
  return n;
}
/* inserted */
void _start(void) {
  unsigned long n = fill("tiny\n");
  sys_write(1, buffer, n /* listed */);
  __asm__ volatile("mov $60, %eax\n xor %edi, %edi\n syscall");
  for (;;) {
  }
}
"""
TINY_INSERT = ("/* inserted */",
               "__attribute__((noinline)) static unsigned long twice(unsigned long n) { return n + n; }")
TINY_LIST = ("/* listed */", " + twice(n) - n")

SMALL = ["-Wl,-z,noseparate-code"]
# name: (source, the second version's edits, compiler options)
BUILDS = {
    "program": (PROGRAM, [PROGRAM_INSERT, PROGRAM_LIST], ["-s"]),
    "program-small": (PROGRAM, [PROGRAM_INSERT, PROGRAM_LIST], ["-s"] + SMALL),
    "program-relr": (PROGRAM, [PROGRAM_INSERT, PROGRAM_LIST], ["-s", "-Wl,-z,pack-relative-relocs"] + SMALL),
    "program-nopie": (PROGRAM, [PROGRAM_INSERT, PROGRAM_LIST], ["-s", "-no-pie"] + SMALL),
    "library": (LIBRARY, [LIBRARY_INSERT, LIBRARY_LIST], ["-s", "-shared", "-fPIC"] + SMALL),
    "tiny-symbols": (TINY, [TINY_INSERT, TINY_LIST],
                     ["-static", "-nostdlib", "-fno-asynchronous-unwind-tables", "-Wl,--build-id=none"] + SMALL),
    "tiny-pie": (TINY, [TINY_INSERT, TINY_LIST], ["-s", "-static-pie", "-nostdlib", "-fPIE"] + SMALL),
}


def compiler():
    cc = os.environ.get("CC", "cc")
    try:
        machine = subprocess.run([cc, "-dumpmachine"], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        sys.exit("no C compiler (%s)" % cc)
    if not machine.startswith("x86_64"):
        sys.exit("%s builds for %s, not x86-64" % (cc, machine.strip()))
    return cc


def build(cc, source, options):
    with tempfile.TemporaryDirectory() as work:
        c, out = os.path.join(work, "sample.c"), os.path.join(work, "sample")
        with open(c, "w") as f:
            f.write(source)
        subprocess.run([cc, "-O2", "-o", out, c] + options, check=True)
        with open(out, "rb") as f:
            return f.read()


def second(source, edits):
    for marker, text in edits:
        assert marker in source
        source = source.replace(marker, text)
    return source


class Sample:
    """The compiled files, first versions by name, and the pairs of versions."""

    def __init__(self):
        cc = compiler()
        self.first, self.pairs = {}, {}
        for name, (source, edits, options) in BUILDS.items():
            old = build(cc, source, options)
            self.first[name] = old
            self.pairs[name] = (old, build(cc, second(source, edits), options))


def sections(elf):
    """Section headers of a 64-bit ELF file by name: (header offset, offset, size)."""
    shoff, = struct.unpack_from("<Q", elf, 40)
    shnum, shstrndx = struct.unpack_from("<HH", elf, 60)
    names_at, = struct.unpack_from("<Q", elf, shoff + shstrndx * 64 + 24)
    out = {}
    for i in range(shnum):
        h = shoff + i * 64
        name, = struct.unpack_from("<I", elf, h)
        offset, size = struct.unpack_from("<QQ", elf, h + 24)
        end = elf.index(b"\0", names_at + name)
        out[elf[names_at + name:end].decode()] = (h, offset, size)
    return out


def put(data, at, fmt, *values):
    b = bytearray(data)
    struct.pack_into(fmt, b, at, *values)
    return bytes(b)


def copies_seed(mode, layout_at=0, layout_size=0, chunk=0):
    """Bytes 8-15 of the file, the ELF header's padding, which the reader never
    looks at: the fuzz target's copies (`mode`: bits 0-2 their number less
    one, bit 3 pieces of the file in a shuffled order), where its hostile
    layout lies in the file, and the chunks it predicts copies in (1 + chunk
    % 9 bytes)."""
    return mode | layout_at << 16 | layout_size << 40 | chunk << 56


def with_copies(elf, seed):
    return put(elf, 8, "<Q", seed)


def with_layout(elf, mode):
    """The file with a layout of its own written over its .comment section
    (which the reader never looks at) and the copies' seed pointing the fuzz
    target's hostile layout at it: the image described, each load behind the
    first one 64 bytes further on, and one zero piece that moves the
    zero-filled tail as far."""
    phoff, = struct.unpack_from("<Q", elf, 32)
    phnum, = struct.unpack_from("<H", elf, 56)
    loads = [i for i in range(phnum) if struct.unpack_from("<I", elf, phoff + 56 * i)[0] == 1]
    layout = varint(1) + varint(1) + varint(zigzag(0)) + varint(len(loads))
    for k, _ in enumerate(loads):
        moved = 0 if k == 0 else 64
        layout += varint(zigzag(moved)) * 2 + varint(zigzag(0)) * 2  # address, offset; file and memory sizes
    last = phoff + 56 * loads[-1]
    vaddr, = struct.unpack_from("<Q", elf, last + 16)
    filesz, = struct.unpack_from("<Q", elf, last + 32)
    layout += varint(1) + varint(vaddr + filesz) + varint(zigzag(64))
    _, offset, size = sections(elf)[".comment"]
    assert len(layout) <= size
    b = bytearray(elf)
    b[offset:offset + len(layout)] = layout
    return with_copies(bytes(b), copies_seed(mode, offset, len(layout), 5))


def damaged(s):
    prog, relr = s.first["program-small"], s.first["program-relr"]
    lib, tiny = s.first["library"], s.first["tiny-symbols"]
    hdr = sections(prog)[".eh_frame_hdr"]
    eh = sections(lib)[".eh_frame"]
    return [
        relr[:len(relr) // 2],  # the section headers gone: the segments say where code lies
        lib[:1000],  # cut inside the tables
        put(prog, 56, "<H", 0xFFFF),  # more program headers than the file holds
        put(prog, 40, "<Q", 0xFFFFFFFFFFFF0000),  # section headers far outside the file
        put(prog, hdr[1] + 8, "<I", 0xFFFFFFFF),  # an unwind table that claims 4 G entries
        put(lib, eh[1], "<IQ", 0xFFFFFFFF, 0x7FFFFFFFFFFFFFFF),  # a 64-bit record length beyond the section
        b"junk before an image\n" * 5 + tiny + b"\0" * 13 + tiny,  # images at odd offsets, one behind another
    ]


SEEDS_OF_COPIES = [
    copies_seed(0x0D, chunk=3),  # six pieces of the file in a shuffled order, predicted 4 bytes at a time
    copies_seed(0x05, 0x20, 64, 7),  # six copies that overlap; 64 bytes from 0x20 taken as a layout
    copies_seed(0x02, 0x40, 8),  # three copies; 8 bytes from 0x40 taken as a layout
]


def seeds(s):
    out = list(s.first.values()) + damaged(s)
    out += [with_copies(s.first["program-relr"], seed) for seed in SEEDS_OF_COPIES]
    out += [with_copies(s.first["library"], SEEDS_OF_COPIES[0])]
    out += [with_layout(s.first["program-relr"], 0x0D), with_layout(s.first["library"], 0x03)]
    return out


def write(directory, files):
    os.makedirs(directory, exist_ok=True)
    for data in files:
        with open(os.path.join(directory, hashlib.sha1(data).hexdigest()), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus",
                                                                "lumcodec_references")
    write(target, seeds(Sample()))
