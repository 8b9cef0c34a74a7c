#!/usr/bin/env python3
"""Writes the seed corpus of the lumfix_apply fuzz target: small valid patch
files in every block coding, with the old file in front (see lumfix_apply.cpp)."""
import os
import struct
import sys


def crc(data):
    r = 0
    for byte in data:
        for b in range(7, -1, -1):
            top = r >> 31
            r = ((r << 1) | ((byte >> b) & 1)) & 0xFFFFFFFF
            if top:
                r ^= 0x04C11DB7
    for _ in range(33):
        top = r >> 31
        r = (r << 1) & 0xFFFFFFFF
        if top:
            r ^= 0x04C11DB7
    return r


def patchfile(entries):
    body = struct.pack(">I", len(entries))
    for old, new, kind, stream, blocks in entries:
        body += struct.pack(">IIIIII", 20 + len(stream), len(old), crc(old), crc(new), kind, blocks) + stream
    return b"LDX2" + struct.pack(">I", crc(body)) + body


def seed(flags, old, patch):
    return bytes([flags]) + struct.pack(">H", len(old)) + old + patch


OLD = b"ABCDEFGH $VER: demo 1\n"
NEW = b"ABCDxyzEFGH $VER: demo 2\n"
# ABCD, "xyz", EFGH, then the rest of the new file as data.
TAIL = NEW[11:]
streams = {
    1: b"\x84\x00\x03xyz\x84\x00" + bytes([len(TAIL)]) + TAIL,
    2: b"\x84\x40\x00\x03xyz\x84\x40\x00" + bytes([len(TAIL)]) + TAIL,
    3: b"\x84\x00\x03xyz\x84\x00" + bytes([len(TAIL)]) + TAIL,
    4: b"\x84\x00\x03xyz\x84\x00" + bytes([len(TAIL)]) + TAIL,
}
out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "lumfix_apply")
os.makedirs(out, exist_ok=True)
for kind, stream in streams.items():
    with open(os.path.join(out, "type%d" % kind), "wb") as f:
        f.write(seed(0, OLD, patchfile([(OLD, NEW, kind, stream, 4)])))
# A chain of two entries for RECURSIVE, the second copying from the first's data.
NEWER = b"xyz" + NEW
chain = patchfile([(OLD, NEW, 1, streams[1], 4),
                   (NEW, NEWER, 1, b"\x03xyz\x80\x00\x00\x00\x00" + bytes([len(NEW)]) + b"\x00", 2)])
with open(os.path.join(out, "recursive"), "wb") as f:
    f.write(seed(1, OLD, chain))
with open(os.path.join(out, "empty"), "wb") as f:
    f.write(seed(2, b"", patchfile([(b"", b"", 3, b"", 0)])))
