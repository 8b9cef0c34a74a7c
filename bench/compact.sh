#!/bin/sh
# Weighs the compact finder against bsdiff (and zstd's patch mode) on pairs of
# files. The compact streams are compressed here with xz's raw LZMA2 as an
# estimate of the coded entry, plus 32 + 24 bytes of headers (payload header
# and the entry's). Prints one row per pair:
#   pair, bsdiff bytes, estimated compact bytes, ratio, zstd bytes,
#   compact seconds / bsdiff seconds, peak MB of each, stream bytes.
# Usage: bench/compact.sh BUILD_DIR PAIR_DIR...   (each PAIR_DIR holds old and new)
set -eu
build=$1
shift
tool=$build/bench/lumbench-compact
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
xzsize() { xz --format=raw --lzma2=preset=9e,dict=64MiB -c "$1" | wc -c; }
field() { sed -n "s/^[[:space:]]*$1: //p" "$2"; }
seconds() { awk -v t="$(field 'Elapsed (wall clock) time (h:mm:ss or m:ss)' "$1")" \
  'BEGIN { n = split(t, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }'; }
printf '%-12s %10s %10s %6s %10s %8s %8s %8s %8s  %s\n' pair bsdiff compact ratio zstd c_sec b_sec c_MB b_MB \
  'control/differences/literals (coded)'
for dir in "$@"; do
  name=$(basename "$dir")
  /usr/bin/time -v "$tool" "$dir/old" "$dir/new" "$work/s" > "$work/out" 2> "$work/time.c"
  /usr/bin/time -v bsdiff "$dir/old" "$dir/new" "$work/b.patch" 2> "$work/time.b"
  zstd -q -19 --long=31 -f --patch-from="$dir/old" "$dir/new" -o "$work/z.patch" 2> /dev/null
  c=$(xzsize "$work/s.control"); d=$(xzsize "$work/s.differences"); l=$(xzsize "$work/s.literals")
  total=$((c + d + l + 56))
  b=$(wc -c < "$work/b.patch"); z=$(wc -c < "$work/z.patch")
  printf '%-12s %10d %10d %6.3f %10d %8.2f %8.2f %8.1f %8.1f  %d/%d/%d\n' "$name" "$b" "$total" \
    "$(echo "$total / $b" | bc -l)" "$z" "$(seconds "$work/time.c")" "$(seconds "$work/time.b")" \
    "$(echo "$(field 'Maximum resident set size (kbytes)' "$work/time.c") / 1024" | bc -l)" \
    "$(echo "$(field 'Maximum resident set size (kbytes)' "$work/time.b") / 1024" | bc -l)" "$c" "$d" "$l"
  sed 's/^/    /' "$work/out"
done
