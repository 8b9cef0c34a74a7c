#!/usr/bin/env bash
# apply.sh -- time of applying each pair's patch: lumfix on the AUTO DEEP
# patch (or another coding's) beside xdelta3 -d on its -9 patch, both made by
# bench/lumdelta.sh before (MODES must hold the coding, OTHERS xdelta3-9).
# Each rebuilt file is compared with the new file.
#
# Usage: bench/apply.sh [PAIR...]   (default: every pair with both patches)
# Environment: BENCH_DIR, CORPUS_DIR, LUMFIX as for bench/lumdelta.sh;
#   CODING   the lumdelta run whose patch is applied (default: autodeep)
#   RUNS     hyperfine runs per command (default: 10)
# Output: a table on standard output and $BENCH_DIR/apply.tsv.
set -euo pipefail
export LC_ALL=C

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH_DIR=${BENCH_DIR:-$ROOT/build-bench}
CODING=${CODING:-autodeep}
RUNS=${RUNS:-10}
LUMFIX=${LUMFIX:-$BENCH_DIR/build/programs/lumfix}
out=$BENCH_DIR/out
command -v hyperfine >/dev/null || { apt-get update -qq && apt-get install -y -qq hyperfine >/dev/null; }

pairs=("$@")
if [ ${#pairs[@]} -eq 0 ]; then
  for p in "$out"/*."lumdelta-$CODING"; do
    name=$(basename "$p" ".lumdelta-$CODING")
    [ -f "$out/$name.xdelta3-9" ] && pairs+=("$name")
  done
fi

# The directory holding a pair's old and new file, as bench/lumdelta.sh made it.
pairdir() {
  if [ -d "$BENCH_DIR/gen/$1" ]; then echo "$BENCH_DIR/gen/$1"; else echo "${CORPUS_DIR:-$BENCH_DIR/corpus}/pairs/$1"; fi
}

printf 'pair\tlumfix_s\tlumfix_MB\txdelta3_d_s\txdelta3_d_MB\tratio\n' >"$BENCH_DIR/apply.tsv"
printf '%-10s %10s %10s %12s %12s %6s\n' pair lumfix_s lumfix_MB xdelta3-d_s xdelta3-d_MB ratio
for name in "${pairs[@]}"; do
  d=$(pairdir "$name")
  work=$(mktemp -d)
  lumfix=("$LUMFIX" "$d/old" "$out/$name.lumdelta-$CODING" "$work/a" QUIET)
  xdelta=(xdelta3 -d -f -s "$d/old" "$out/$name.xdelta3-9" "$work/b")
  "${lumfix[@]}" >/dev/null && cmp -s "$work/a" "$d/new"
  "${xdelta[@]}" && cmp -s "$work/b" "$d/new"
  hyperfine -N -w 1 -r "$RUNS" --export-json "$work/t.json" "${lumfix[*]}" "${xdelta[*]}" >/dev/null
  read -r a b < <(python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print(r[0]["median"], r[1]["median"])' "$work/t.json")
  ma=$(/usr/bin/time -f %M "${lumfix[@]}" 2>&1 >/dev/null | tail -n 1)
  mb=$(/usr/bin/time -f %M "${xdelta[@]}" 2>&1 >/dev/null | tail -n 1)
  row=$(awk -v a="$a" -v b="$b" -v ma="$ma" -v mb="$mb" -v n="$name" \
    'BEGIN { printf "%s\t%.3f\t%.1f\t%.3f\t%.1f\t%.2f", n, a, ma / 1024, b, mb / 1024, a / b }')
  echo "$row" >>"$BENCH_DIR/apply.tsv"
  echo "$row" | awk -F'\t' '{ printf "%-10s %10s %10s %12s %12s %6s\n", $1, $2, $3, $4, $5, $6 }'
  rm -rf "$work"
done
