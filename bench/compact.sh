#!/usr/bin/env bash
# compact.sh -- our compact codings (COMPACT and COMPACT DEEP by default)
# beside the peers one would otherwise pick: bsdiff, xdelta3 -9, zstd's patch
# mode and HDiffPatch (hdiffz with and without -SD; the smaller patch of the
# two is "HDiffPatch's patch", its time and memory are those of -SD). For each:
# patch bytes (also after xz -9e, as publishers ship them), seconds and peak
# memory of the diff and of applying it. Every patch is applied and compared
# with the new file; a tool that fails or rebuilds a wrong file (or a coding
# with a word lumdelta ignores) is reported on standard error and its figures
# are "-". Then the version series: entries 1 -> 3 and 2 -> 3 in one patch
# file, against the sums of two bsdiff patches and of two HDiffPatch patches.
#
# Usage: bench/compact.sh [PAIR...]   (default: every pair of the corpus)
# Environment: BENCH_DIR, CORPUS_DIR, MAKE_CORPUS, LUMDELTA, LUMFIX as for
# bench/lumdelta.sh, and
#   CODINGS         our codings, comma-separated (default "COMPACT,COMPACT DEEP");
#                   each one's words are passed to lumdelta as they are
#   HDIFFZ HPATCHZ  HDiffPatch's programs; when not both given, they are built
#                   into $BENCH_DIR/peers (once; delete it to rebuild) by
#                   HDIFFPATCH_BUILD (default ../shared/peers/build-hdiffpatch.sh)
# Needs bsdiff, xdelta3, zstd, xz and /usr/bin/time (installed when missing).
# Output: two tables on standard output, $BENCH_DIR/compact.tsv (one row per
# pair and tool) and $BENCH_DIR/compact-series.tsv.
set -euo pipefail
export LC_ALL=C

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH_DIR=${BENCH_DIR:-$ROOT/build-bench}
CORPUS_DIR=${CORPUS_DIR:-$BENCH_DIR/corpus}
MAKE_CORPUS=${MAKE_CORPUS:-$ROOT/../shared/bench/make-corpus.sh}
HDIFFPATCH_BUILD=${HDIFFPATCH_BUILD:-$ROOT/../shared/peers/build-hdiffpatch.sh}
CODINGS=${CODINGS:-COMPACT,COMPACT DEEP}
mkdir -p "$BENCH_DIR/out"
out=$BENCH_DIR/out

codings=()
IFS=, read -r -a list <<<"$CODINGS"
for coding in "${list[@]}"; do
  read -r -a words <<<"$coding" # trims and squeezes the blanks
  [ ${#words[@]} -eq 0 ] || codings+=("${words[*]}")
done
[ ${#codings[@]} -gt 0 ] || { echo "CODINGS names no coding" >&2; exit 2; }

if [ -z "${LUMDELTA:-}" ] || [ -z "${LUMFIX:-}" ]; then
  cmake -S "$ROOT" -B "$BENCH_DIR/build" -DCMAKE_BUILD_TYPE=Release -DLUM_TESTS=OFF >/dev/null
  cmake --build "$BENCH_DIR/build" -j2 --target lumdelta lumfix >/dev/null
  LUMDELTA=$BENCH_DIR/build/programs/lumdelta
  LUMFIX=$BENCH_DIR/build/programs/lumfix
fi
for tool in bsdiff xdelta3 zstd xz; do
  command -v "$tool" >/dev/null || { apt-get update -qq && apt-get install -y -qq "$tool" >/dev/null; }
done
[ -x /usr/bin/time ] || apt-get install -y -qq time >/dev/null
if [ -z "${HDIFFZ:-}" ] || [ -z "${HPATCHZ:-}" ]; then
  HDIFFZ=$BENCH_DIR/peers/hdiffz
  HPATCHZ=$BENCH_DIR/peers/hpatchz
  if [ ! -x "$HDIFFZ" ] || [ ! -x "$HPATCHZ" ]; then
    bash "$HDIFFPATCH_BUILD" "$BENCH_DIR/peers" >&2
  fi
fi
[ -d "$CORPUS_DIR/pairs" ] || bash "$MAKE_CORPUS" "$CORPUS_DIR" >&2

# timed NAME COMMAND... -> "seconds<TAB>peak MB" (wall clock to the
# millisecond); "-<TAB>-" and a note on standard error when the command fails.
timed() {
  local name=$1 start
  shift
  start=$EPOCHREALTIME
  if ! /usr/bin/time -f %M -o "$out/$name.time" "$@" >"$out/$name.log" 2>&1; then
    echo "$name: ${1##*/} failed: $(tail -n 1 "$out/$name.log")" >&2
    printf -- '-\t-\n'
    return
  fi
  awk -v s="$start" -v e="$EPOCHREALTIME" 'END { printf "%.3f\t%.0f\n", e - s, $1 / 1024 }' "$out/$name.time"
}
bytes() { stat -c%s "$1"; }
xzbytes() { xz -9e -c "$1" | wc -c; }
# ratio A B -> A / B, or "-" when either is missing or B is zero.
ratio() {
  case "$1$2" in *-*) echo - ;; *) awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }' ;; esac
}
# rebuilt NAME FILE NEW -> true when FILE is NEW; else a note on standard error.
rebuilt() {
  cmp -s "$2" "$3" && return
  echo "$1: the rebuilt file differs from the new file" >&2
  return 1
}
# smaller A B -> the smaller of two byte counts, either of which may be "-".
smaller() {
  if [ "$1" = - ]; then echo "$2"; elif [ "$2" = - ] || [ "$1" -le "$2" ]; then echo "$1"; else echo "$2"; fi
}

# ignored NAME LOG -> true, after a note on standard error, when lumdelta
# ignored a word of the coding (it warns and goes on in its quick mode).
ignored() {
  grep -q '^lumdelta: argument .* ignored' "$2" || return 1
  echo "$1: $(grep -m 1 '^lumdelta: argument .* ignored' "$2")" >&2
}
# measure LABEL DIFF_COMMAND... -- APPLY_COMMAND...: the commands write
# $dir/LABEL.patch and $dir/LABEL.new (dir, pair and new are the pair's); adds
# the row of LABEL to rows, every figure "-" when a command fails or the
# rebuilt file is wrong.
measure() {
  local label=$1 diff=() d a
  shift
  while [ "$1" != -- ]; do diff+=("$1"); shift; done
  shift
  d=$(timed "pairs/$pair/$label" "${diff[@]}")
  a=-
  [ "$d" = "-	-" ] || a=$(timed "pairs/$pair/$label.apply" "$@")
  if [ "$a" = - ] || [ "$a" = "-	-" ] || ! rebuilt "$pair $label" "$dir/$label.new" "$new"; then
    rows+=("$label	-	-	-	-	-	-")
  else
    rows+=("$label	$(bytes "$dir/$label.patch")	$(xzbytes "$dir/$label.patch")	$d	$a")
  fi
}
pairs=("$@")
[ ${#pairs[@]} -gt 0 ] || mapfile -t pairs < <(ls "$CORPUS_DIR/pairs")
tsv=$BENCH_DIR/compact.tsv
printf 'pair\tcoding\tbytes\txz_bytes\tdiff_s\tdiff_MB\tapply_s\tapply_MB\n' >"$tsv"
line='%-12s %-14s %10s %10s %8s %8s %8s %8s %7s %7s %10s %10s %8s %-10s %9s\n'
# shellcheck disable=SC2059
printf "$line" pair coding bytes "+xz" diff_s diff_MB apply_s apply_MB "size/bs" "time/bs" \
  "size/hdiff" "time/hdiff" "MB/hdiff" "best peer" "size/best"
for pair in "${pairs[@]}"; do
  old=$CORPUS_DIR/pairs/$pair/old
  new=$CORPUS_DIR/pairs/$pair/new
  dir=$out/pairs/$pair
  rm -rf "$dir"
  mkdir -p "$dir"
  rows=()
  measure bsdiff bsdiff "$old" "$new" "$dir/bsdiff.patch" -- bspatch "$old" "$dir/bsdiff.new" "$dir/bsdiff.patch"
  measure xdelta3 xdelta3 -9 -e -s "$old" "$new" "$dir/xdelta3.patch" -- \
    xdelta3 -d -s "$old" "$dir/xdelta3.patch" "$dir/xdelta3.new"
  measure zstd zstd -q -19 --long=31 -f --patch-from="$old" "$new" -o "$dir/zstd.patch" -- \
    zstd -q -d --long=31 -f --patch-from="$old" "$dir/zstd.patch" -o "$dir/zstd.new"
  measure hdiffz-SD "$HDIFFZ" -m-6 -SD -c-lzma2-9-16m -d -f "$old" "$new" "$dir/hdiffz-SD.patch" -- \
    "$HPATCHZ" -f "$old" "$dir/hdiffz-SD.patch" "$dir/hdiffz-SD.new"
  measure hdiffz "$HDIFFZ" -m-6 -c-lzma2-9-64m -d -f "$old" "$new" "$dir/hdiffz.patch" -- \
    "$HPATCHZ" -f "$old" "$dir/hdiffz.patch" "$dir/hdiffz.new"
  npeers=${#rows[@]}
  for coding in "${codings[@]}"; do
    label=${coding// /-}
    # shellcheck disable=SC2086
    measure "$label" "$LUMDELTA" "$old" "$new" "$dir/$label.patch" $coding -- \
      "$LUMFIX" "$old" "$dir/$label.patch" "$dir/$label.new" QUIET
    rows[-1]="$coding	${rows[-1]#*	}"
    ! ignored "$pair $coding" "$dir/$label.log" || rows[-1]="$coding	-	-	-	-	-	-"
  done

  # The yardsticks: bsdiff; HDiffPatch's smaller patch, at the time and memory
  # of -SD; the smallest patch of any peer.
  declare -A pb=() ps=() pm=()
  for row in "${rows[@]:0:npeers}"; do
    IFS=$'\t' read -r label bb _ ss mm _ <<<"$row"
    pb[$label]=$bb ps[$label]=$ss pm[$label]=$mm
  done
  hb=$(smaller "${pb[hdiffz-SD]}" "${pb[hdiffz]}")
  best=- bestb=-
  for label in bsdiff xdelta3 zstd hdiffz-SD hdiffz; do
    [ "$(smaller "$bestb" "${pb[$label]}")" = "$bestb" ] || { best=$label bestb=${pb[$label]}; }
  done
  for row in "${rows[@]}"; do
    IFS=$'\t' read -r coding bb x ss mm as am <<<"$row"
    printf '%s\t%s\n' "$pair" "$row" >>"$tsv"
    # shellcheck disable=SC2059
    printf "$line" "$pair" "$coding" "$bb" "$x" "$ss" "$mm" "$as" "$am" \
      "$(ratio "$bb" "${pb[bsdiff]}")" "$(ratio "$ss" "${ps[bsdiff]}")" \
      "$(ratio "$bb" "$hb")" "$(ratio "$ss" "${ps[hdiffz-SD]}")" "$(ratio "$mm" "${pm[hdiffz-SD]}")" \
      "$best" "$(ratio "$bb" "$bestb")"
  done
done

# Version series: one patch file with entries 1 -> 3 and 2 -> 3, against two
# separate patches of bsdiff and of HDiffPatch (each the smaller of its two).
series_peer() { # series_peer NAME OLD NEW TOOL -> bytes of TOOL's patch, or "-"
  local name=$1 old=$2 new=$3 patch=$out/$1.patch rebuilt=$out/$1.new
  rm -f "$patch" "$rebuilt"
  case $4 in
    bsdiff) bsdiff "$old" "$new" "$patch" && bspatch "$old" "$rebuilt" "$patch" ;;
    hdiffz-SD) "$HDIFFZ" -m-6 -SD -c-lzma2-9-16m -d -f "$old" "$new" "$patch" && "$HPATCHZ" -f "$old" "$patch" "$rebuilt" ;;
    hdiffz) "$HDIFFZ" -m-6 -c-lzma2-9-64m -d -f "$old" "$new" "$patch" && "$HPATCHZ" -f "$old" "$patch" "$rebuilt" ;;
  esac >"$out/$name.log" 2>&1 || { echo "$name: $4 failed: $(tail -n 1 "$out/$name.log")" >&2; echo -; return; }
  if rebuilt "$name" "$rebuilt" "$new"; then bytes "$patch"; else echo -; fi
}
sum() { case "$1$2" in *-*) echo - ;; *) echo $(($1 + $2)) ;; esac; }

stsv=$BENCH_DIR/compact-series.tsv
printf 'series\tcoding\tbytes_1to3\tbytes_2to3\ttotal\n' >"$stsv"
echo
sline='%-12s %-14s %10s %10s %10s %7s %7s\n'
# shellcheck disable=SC2059
printf "$sline" series coding "1->3" "2->3" total "/bsdiff" "/hdiff"
for dir in "$CORPUS_DIR"/versions/*/; do
  series=$(basename "$dir")
  sdir=$out/series/$series
  rm -rf "$sdir"
  mkdir -p "$sdir"
  b13=$(series_peer "series/$series/13.bsdiff" "$dir/1" "$dir/3" bsdiff)
  b23=$(series_peer "series/$series/23.bsdiff" "$dir/2" "$dir/3" bsdiff)
  h13=$(smaller "$(series_peer "series/$series/13.hdiffz-SD" "$dir/1" "$dir/3" hdiffz-SD)" \
    "$(series_peer "series/$series/13.hdiffz" "$dir/1" "$dir/3" hdiffz)")
  h23=$(smaller "$(series_peer "series/$series/23.hdiffz-SD" "$dir/2" "$dir/3" hdiffz-SD)" \
    "$(series_peer "series/$series/23.hdiffz" "$dir/2" "$dir/3" hdiffz)")
  bt=$(sum "$b13" "$b23")
  ht=$(sum "$h13" "$h23")
  results=("bsdiff	$b13	$b23	$bt" "HDiffPatch	$h13	$h23	$ht")
  for coding in "${codings[@]}"; do
    patch=$sdir/${coding// /-}.patch
    first=- second=- total=-
    # shellcheck disable=SC2086
    if ! "$LUMDELTA" "$dir/1" "$dir/3" "$patch" $coding >"$sdir/lumdelta.log" 2>&1 ||
      ! first=$(bytes "$patch") ||
      ! "$LUMDELTA" "$dir/2" "$dir/3" "$patch" $coding >>"$sdir/lumdelta.log" 2>&1; then
      echo "$series $coding: lumdelta failed: $(tail -n 1 "$sdir/lumdelta.log")" >&2
      first=-
    elif ignored "$series $coding" "$sdir/lumdelta.log"; then
      first=-
    else
      total=$(bytes "$patch") second=$((total - first))
      for v in 1 2; do
        if ! "$LUMFIX" "$dir/$v" "$patch" "$sdir/rebuilt" QUIET >"$sdir/lumfix.log" 2>&1; then
          echo "$series $coding: lumfix failed from $v: $(tail -n 1 "$sdir/lumfix.log")" >&2
          first=- second=- total=-
        elif ! rebuilt "$series $coding from $v" "$sdir/rebuilt" "$dir/3"; then
          first=- second=- total=-
        fi
      done
    fi
    results+=("$coding	$first	$second	$total")
  done
  for row in "${results[@]}"; do
    IFS=$'\t' read -r coding first second total <<<"$row"
    printf '%s\t%s\n' "$series" "$row" >>"$stsv"
    # shellcheck disable=SC2059
    printf "$sline" "$series" "$coding" "$first" "$second" "$total" "$(ratio "$total" "$bt")" "$(ratio "$total" "$ht")"
  done
done
