#!/usr/bin/env python3
"""Writes the seed corpus of the lumfix_compact fuzz target: small valid chains
of compact entries, with the old file in front (see lumfix_compact.cpp)."""
import lzma
import os
import struct
import sys


def varint(v):
    out = b""
    while v >= 0x80:
        out += bytes([(v & 0x7F) | 0x80])
        v >>= 7
    return out + bytes([v])


def zigzag(v):
    return (v << 1) ^ (v >> 63) if v >= 0 else ((-v) << 1) - 1


def streams(old, new, steps):
    control, diff, lit = b"", b"", b""
    pos = at = 0
    for copy, literal, jump in steps:
        control += varint(copy) + varint(literal) + varint(zigzag(jump))
        diff += bytes((new[at + i] - old[pos + i]) & 0xFF for i in range(copy))
        at += copy
        pos += copy
        lit += new[at:at + literal]
        at += literal
        pos += jump
    assert at == len(new)
    return [control, diff, lit]


def coded(data):
    # Streams coded without a dictionary decode with one too: their first
    # chunk resets it.
    return lzma.compress(data, format=lzma.FORMAT_RAW,
                         filters=[{"id": lzma.FILTER_LZMA2, "dict_size": 4096, "lc": 0, "lp": 0, "pb": 0}])


def payload(old, new, steps, flags=0):
    s = streams(old, new, steps)
    c = [coded(x) for x in s]
    head = struct.pack(">BBHI", 1, flags, 0, len(new))
    for d, k in zip(s, c):
        head += struct.pack(">II", len(d), len(k))
    return len(steps), head + b"".join(c)


def seed(flags, old, entries):
    out = bytes([flags]) + struct.pack(">H", len(old)) + old
    for blocks, body in entries:
        out += struct.pack(">HH", blocks, len(body)) + body
    return out


OLD = b"ABCDEFGH $VER: demo 1\n" + bytes(range(64))
NEW = b"ABCDxyzEFGH $VER: demo 2\n" + bytes((b + 4) & 0xFF for b in range(64))
SEEDS = {
    "one-entry": seed(0, OLD, [payload(OLD, NEW, [(4, 3, 0), (18, 0, 0), (64, 0, 0)])]),
    "empty-new": seed(1, OLD, [payload(OLD, b"", [])]),
    "literals-only": seed(0, b"", [payload(b"", NEW, [(0, len(NEW), 0)])]),
    "jump-back": seed(1, OLD, [payload(OLD, OLD[10:] + OLD[:10], [(1, 0, 10), (len(OLD) - 11, 0, -len(OLD)),
                                                                   (10, 0, 0)])]),
    "continuing": seed(1, OLD, [payload(b"x" * 40, NEW, [(1, len(NEW) - 1, 0)]),
                                payload(OLD, NEW, [(4, 3, 0), (18, 0, 0), (64, 0, 0)], flags=1)]),
}

if __name__ == "__main__":
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "lumfix_compact")
    os.makedirs(target, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(target, name), "wb") as f:
            f.write(data)
