#!/usr/bin/env python3
"""Writes seeds of the compact fuzz targets, each file named by the SHA-1 of its
bytes: small valid chains of compact entries, with the old file in front, for
lumfix_compact (see lumfix_compact.cpp).

    make_compact_seeds.py [OUTDIR] [--lumdelta PROGRAM [--pairs DIR]]

With --lumdelta, also seeds that reach the predicted codec: compiled x86-64
programs in two versions, the second with a function inserted
(make_lumcodec_seeds.py builds them with $CC), whose entries PROGRAM makes
with COMPACT or COMPACT DEEP, for lumfix_compact; and the pairs themselves,
as lumdelta_compact reads them, into DIR (by default lumdelta_compact's
corpus). A pair is kept only when its entry is of the predicted codec."""
import argparse
import hashlib
import lzma
import os
import struct
import subprocess
import sys
import tempfile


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

# The predicted codec's byte, the first of the payload (compactformat.h).
PREDICTED = 2


def entries_made(lumdelta, runs):
    """The (steps, payload) of each entry that `lumdelta` appends for the
    (old, new, options) of `runs`, in order, to one patch file."""
    with tempfile.TemporaryDirectory() as work:
        patch = os.path.join(work, "p")
        for k, (old, new, options) in enumerate(runs):
            names = [os.path.join(work, "%s%d" % (side, k)) for side in ("old", "new")]
            for name, data in zip(names, (old, new)):
                with open(name, "wb") as f:
                    f.write(data)
            subprocess.run([lumdelta, names[0], names[1], patch] + options, check=True, stdout=subprocess.DEVNULL)
        with open(patch, "rb") as f:
            data = f.read()
    assert data[:4] == b"LDX3"
    count, = struct.unpack_from(">I", data, 8)
    at, out = 12, []
    for _ in range(count):
        patchsize, = struct.unpack_from(">I", data, at)
        blocks, = struct.unpack_from(">I", data, at + 20)
        out.append((blocks, data[at + 24:at + 4 + patchsize]))
        at += 4 + patchsize
    return out


def predicted_seeds(lumdelta):
    """Seeds of lumfix_compact and of lumdelta_compact from compiled pairs."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from make_lumcodec_seeds import Sample
    pairs = Sample().pairs
    fix, delta = [], []
    # (name, options, lumdelta_compact's pick byte)
    for name, options, pick in [("program-small", ["COMPACT"], 0), ("library", ["COMPACT", "DEEP"], 1),
                                ("tiny-pie", ["COMPACT"], 0), ("program-relr", ["COMPACT"], 2)]:
        old, new = pairs[name]
        made = entries_made(lumdelta, [(old, new, options)])
        if made[0][1][0] != PREDICTED:
            print("%s: not a predicted entry; left out" % name, file=sys.stderr)
            continue
        fix.append(seed(1, old, made))
        delta.append(bytes([pick]) + struct.pack(">H", len(old)) + old + new)
    # A second old version of the same new file: the entry continues the
    # streams of the first.
    new = pairs["program-relr"][1]
    first, later = pairs["program-relr"][0], pairs["program-small"][0]
    made = entries_made(lumdelta, [(first, new, ["COMPACT"]), (later, new, ["COMPACT"])])
    if made[-1][1][0] == PREDICTED:
        fix.append(seed(1, later, made))
    return fix, delta


def write(directory, files):
    os.makedirs(directory, exist_ok=True)
    for data in files:
        with open(os.path.join(directory, hashlib.sha1(data).hexdigest()), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("outdir", nargs="?", default=os.path.join(here, "corpus", "lumfix_compact"))
    parser.add_argument("--lumdelta")
    parser.add_argument("--pairs", default=os.path.join(here, "corpus", "lumdelta_compact"))
    args = parser.parse_args()
    write(args.outdir, SEEDS.values())
    if args.lumdelta:
        fix, delta = predicted_seeds(args.lumdelta)
        write(args.outdir, fix)
        write(args.pairs, delta)
