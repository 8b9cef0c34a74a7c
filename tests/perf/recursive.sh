#!/usr/bin/env bash
# Benchmark, not a test: lumfix RECURSIVE along one long chain of entries.
# Version k is the 4-byte number k; entry k turns version k into version k + 1
# with one data block (29 bytes an entry, so 8,000 entries make a 232 KB patch
# file), and the entries stand in chain order, so that pass k walks k entries.
#
#   tests/perf/recursive.sh [build directory] [entry counts ...]
#
# Defaults: build, and 2000 8000. Prints the time of each run and checks that
# it ends at the last version.
set -euo pipefail
build=${1:-build}
shift || true
counts=${*:-2000 8000}
lumfix=$(realpath "$build/programs/lumfix")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

for n in $counts; do
  python3 - "$n" <<'PY'
import struct, sys

POLY = 0x04C11DB7
TABLE = []
for b in range(256):
    r = b << 24
    for _ in range(8):
        r = ((r << 1) ^ POLY) if r & 0x80000000 else (r << 1)
    TABLE.append(r & 0xFFFFFFFF)

def crc(data):
    # Register from 0, message bytes shifted in, 32 zero steps (the table
    # form), then the 33rd zero step.
    r = 0
    for b in data:
        r = ((r << 8) & 0xFFFFFFFF) ^ TABLE[(r >> 24) ^ b]
    return ((r << 1) ^ POLY) & 0xFFFFFFFF if r & 0x80000000 else (r << 1) & 0xFFFFFFFF

assert crc(b"abc") == 0x582E7318
n = int(sys.argv[1])
version = lambda k: struct.pack(">I", k)
body = bytearray(struct.pack(">I", n))
for k in range(n):
    stream = bytes([4]) + version(k + 1)  # type 3 data block of 4 bytes
    body += struct.pack(">IIIIII", 20 + len(stream), 4, crc(version(k)), crc(version(k + 1)), 3, 1) + stream
open("chain.pch", "wb").write(b"LDX2" + struct.pack(">I", crc(body)) + body)
open("first", "wb").write(version(0))
open("last", "wb").write(version(n))
PY
  start=$(date +%s.%N)
  "$lumfix" first chain.pch out RECURSIVE QUIET
  end=$(date +%s.%N)
  cmp -s out last || { echo "entries $n: wrong result" >&2; exit 1; }
  printf 'entries %6d  patch file %7d bytes  %6.2f s\n' "$n" "$(stat -c %s chain.pch)" "$(echo "$end - $start" | bc)"
done
