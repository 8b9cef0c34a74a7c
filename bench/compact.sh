#!/usr/bin/env bash
# compact.sh -- COMPACT and COMPACT DEEP beside bsdiff and zstd's patch mode:
# patch bytes (also after xz -9e, as publishers ship them), seconds and peak
# memory of the diff, and of applying it (lumfix against bspatch). Every patch
# is applied and compared with the new file. Then the version series: entries
# 1 -> 3 and 2 -> 3 in one patch file, against the sum of two bsdiff patches.
#
# Usage: bench/compact.sh [PAIR...]   (default: every pair of the corpus)
# Environment: BENCH_DIR, CORPUS_DIR, MAKE_CORPUS, LUMDELTA, LUMFIX as for
# bench/lumdelta.sh. Needs bsdiff, zstd, xz and /usr/bin/time (installed when
# missing). Output: two tables on standard output and $BENCH_DIR/compact.tsv.
set -euo pipefail
export LC_ALL=C

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH_DIR=${BENCH_DIR:-$ROOT/build-bench}
CORPUS_DIR=${CORPUS_DIR:-$BENCH_DIR/corpus}
MAKE_CORPUS=${MAKE_CORPUS:-$ROOT/../shared/bench/make-corpus.sh}
mkdir -p "$BENCH_DIR/out"
out=$BENCH_DIR/out

if [ -z "${LUMDELTA:-}" ] || [ -z "${LUMFIX:-}" ]; then
  cmake -S "$ROOT" -B "$BENCH_DIR/build" -DCMAKE_BUILD_TYPE=Release -DLUM_TESTS=OFF >/dev/null
  cmake --build "$BENCH_DIR/build" -j2 --target lumdelta lumfix >/dev/null
  LUMDELTA=$BENCH_DIR/build/programs/lumdelta
  LUMFIX=$BENCH_DIR/build/programs/lumfix
fi
for tool in bsdiff zstd xz; do
  command -v "$tool" >/dev/null || { apt-get update -qq && apt-get install -y -qq "$tool" >/dev/null; }
done
[ -x /usr/bin/time ] || apt-get install -y -qq time >/dev/null
[ -d "$CORPUS_DIR/pairs" ] || bash "$MAKE_CORPUS" "$CORPUS_DIR" >&2

# timed NAME COMMAND... -> "seconds<TAB>peak MB"; fails when the command does.
timed() {
  local name=$1
  shift
  /usr/bin/time -f "%e	%M" -o "$out/$name.time" "$@" >"$out/$name.log" 2>&1
  awk -F'\t' '{ printf "%s\t%.0f\n", $1, $2 / 1024 }' "$out/$name.time"
}
bytes() { stat -c%s "$1"; }
xzbytes() { xz -9e -c "$1" | wc -c; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

pairs=("$@")
[ ${#pairs[@]} -gt 0 ] || mapfile -t pairs < <(ls "$CORPUS_DIR/pairs")
printf 'pair\tcoding\tbytes\txz_bytes\tdiff_s\tdiff_MB\tapply_s\tapply_MB\n' >"$BENCH_DIR/compact.tsv"
printf '%-12s %-14s %10s %10s %8s %8s %8s %8s %7s %7s\n' pair coding bytes "+xz" diff_s diff_MB apply_s apply_MB \
  "size/bs" "time/bs"
for pair in "${pairs[@]}"; do
  old=$CORPUS_DIR/pairs/$pair/old
  new=$CORPUS_DIR/pairs/$pair/new
  rm -f "$out/$pair".*
  IFS=$'\t' read -r bs bm <<<"$(timed "$pair.bsdiff" bsdiff "$old" "$new" "$out/$pair.bsdiff.patch")"
  IFS=$'\t' read -r bas bam <<<"$(timed "$pair.bspatch" bspatch "$old" "$out/$pair.bspatch.new" "$out/$pair.bsdiff.patch")"
  cmp -s "$out/$pair.bspatch.new" "$new" || echo "$pair: bspatch did not rebuild the new file" >&2
  bb=$(bytes "$out/$pair.bsdiff.patch")
  IFS=$'\t' read -r zs zm <<<"$(timed "$pair.zstd" zstd -q -19 --long=31 -f --patch-from="$old" "$new" \
    -o "$out/$pair.zstd.patch")"
  IFS=$'\t' read -r zas zam <<<"$(timed "$pair.unzstd" zstd -q -d --long=31 -f --patch-from="$old" \
    "$out/$pair.zstd.patch" -o "$out/$pair.unzstd.new")"
  cmp -s "$out/$pair.unzstd.new" "$new" || echo "$pair: zstd did not rebuild the new file" >&2
  rows=("bsdiff	$bb	$(xzbytes "$out/$pair.bsdiff.patch")	$bs	$bm	$bas	$bam"
    "zstd-19-long	$(bytes "$out/$pair.zstd.patch")	$(xzbytes "$out/$pair.zstd.patch")	$zs	$zm	$zas	$zam")
  for coding in COMPACT "COMPACT DEEP"; do
    name=$pair.${coding// /-}
    # shellcheck disable=SC2086
    IFS=$'\t' read -r ls lm <<<"$(timed "$name" "$LUMDELTA" "$old" "$new" "$out/$name.pch" $coding)"
    IFS=$'\t' read -r las lam <<<"$(timed "$name.fix" "$LUMFIX" "$old" "$out/$name.pch" "$out/$name.new" QUIET)"
    cmp -s "$out/$name.new" "$new" || echo "$pair $coding: lumfix did not rebuild the new file" >&2
    rows+=("$coding	$(bytes "$out/$name.pch")	$(xzbytes "$out/$name.pch")	$ls	$lm	$las	$lam")
  done
  for row in "${rows[@]}"; do
    IFS=$'\t' read -r coding b x s m as am <<<"$row"
    printf '%s\t%s\n' "$pair" "$row" >>"$BENCH_DIR/compact.tsv"
    printf '%-12s %-14s %10s %10s %8s %8s %8s %8s %7s %7s\n' "$pair" "$coding" "$b" "$x" "$s" "$m" "$as" "$am" \
      "$(ratio "$b" "$bb")" "$(ratio "$s" "$bs")"
  done
done

# Version series: one patch file with entries 1 -> 3 and 2 -> 3.
echo
printf '%-12s %-14s %10s %10s %10s %7s\n' series coding "1->3" "2->3" total "/bsdiff"
for dir in "$CORPUS_DIR"/versions/*/; do
  series=$(basename "$dir")
  bsdiff "$dir/1" "$dir/3" "$out/$series.13.bsdiff"
  bsdiff "$dir/2" "$dir/3" "$out/$series.23.bsdiff"
  b13=$(bytes "$out/$series.13.bsdiff")
  b23=$(bytes "$out/$series.23.bsdiff")
  printf '%-12s %-14s %10s %10s %10s %7s\n' "$series" bsdiff "$b13" "$b23" $((b13 + b23)) 1.00
  for coding in COMPACT "COMPACT DEEP"; do
    patch=$out/$series.${coding// /-}.pch
    rm -f "$patch"
    # shellcheck disable=SC2086
    "$LUMDELTA" "$dir/1" "$dir/3" "$patch" $coding >/dev/null
    first=$(bytes "$patch")
    # shellcheck disable=SC2086
    "$LUMDELTA" "$dir/2" "$dir/3" "$patch" $coding >/dev/null
    total=$(bytes "$patch")
    for v in 1 2; do
      "$LUMFIX" "$dir/$v" "$patch" "$out/$series.rebuilt" QUIET >/dev/null
      cmp -s "$out/$series.rebuilt" "$dir/3" || echo "$series $coding: lumfix did not rebuild 3 from $v" >&2
    done
    printf '%-12s %-14s %10s %10s %10s %7s\n' "$series" "$coding" "$first" $((total - first)) "$total" \
      "$(ratio "$total" $((b13 + b23)))"
  done
done
