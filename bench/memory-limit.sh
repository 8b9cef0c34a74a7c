#!/usr/bin/env bash
# memory-limit.sh -- lumdelta under a memory limit of the kind containers and
# CI runners set: a control group limited to bsdiff's peak memory for the same
# pair. lumdelta must finish there with the same patch file as without the
# limit (its search index takes its compact form when the full one does not
# fit), and the script reports how much longer it takes.
#
# Usage: bench/memory-limit.sh [PAIR] [CODING...]
#   PAIR: a pair of the corpus that ../shared/bench/make-corpus.sh builds
#         (default mariadbd); CODING: lumdelta's options (default MODE 1)
# Needs root and a memory controller (cgroup v1 "memory", or cgroup v2 with
# "memory" in the root's cgroup.subtree_control), bsdiff and /usr/bin/time.
# Environment: BENCH_DIR, CORPUS_DIR, MAKE_CORPUS, LUMDELTA, LUMFIX as for
# bench/lumdelta.sh; LIMIT_MB sets the limit instead of bsdiff's peak.
set -euo pipefail
export LC_ALL=C

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH_DIR=${BENCH_DIR:-$ROOT/build-bench}
CORPUS_DIR=${CORPUS_DIR:-$BENCH_DIR/corpus}
MAKE_CORPUS=${MAKE_CORPUS:-$ROOT/../shared/bench/make-corpus.sh}
PAIR=${1:-mariadbd}
shift || true
CODING=("$@")
[ ${#CODING[@]} -gt 0 ] || CODING=(MODE 1)
mkdir -p "$BENCH_DIR/out"

if [ -z "${LUMDELTA:-}" ] || [ -z "${LUMFIX:-}" ]; then
  cmake -S "$ROOT" -B "$BENCH_DIR/build" -DCMAKE_BUILD_TYPE=Release -DLUM_TESTS=OFF >/dev/null
  cmake --build "$BENCH_DIR/build" -j2 --target lumdelta lumfix >/dev/null
  LUMDELTA=$BENCH_DIR/build/programs/lumdelta
  LUMFIX=$BENCH_DIR/build/programs/lumfix
fi
command -v bsdiff >/dev/null || { apt-get update -qq && apt-get install -y -qq bsdiff >/dev/null; }
[ -x /usr/bin/time ] || apt-get install -y -qq time >/dev/null
[ -f "$CORPUS_DIR/pairs/$PAIR/new" ] || bash "$MAKE_CORPUS" "$CORPUS_DIR" >&2
old=$CORPUS_DIR/pairs/$PAIR/old
new=$CORPUS_DIR/pairs/$PAIR/new
out=$BENCH_DIR/out

# A control group of our own with a memory limit; its procs file is where a
# shell puts itself before it runs the program.
group=
if grep -q ' - cgroup cgroup .*memory' /proc/self/mountinfo; then
  mount=$(awk '$0 ~ / - cgroup cgroup .*memory/ {print $5; exit}' /proc/self/mountinfo)
  group=$mount/lumbench.$$
  mkdir "$group"
  limitfile=$group/memory.limit_in_bytes
  swapfile=$group/memory.memsw.limit_in_bytes
elif grep -q ' - cgroup2 ' /proc/self/mountinfo; then
  mount=$(awk '$0 ~ / - cgroup2 / {print $5; exit}' /proc/self/mountinfo)
  grep -qw memory "$mount/cgroup.subtree_control" || echo +memory >"$mount/cgroup.subtree_control"
  group=$mount/lumbench.$$
  mkdir "$group"
  limitfile=$group/memory.max
  swapfile=$group/memory.swap.max
else
  echo "no memory controller mounted" >&2
  exit 1
fi
trap 'rmdir "$group" 2>/dev/null || true' EXIT

# run NAME LIMITED COMMAND... -> "seconds<TAB>peak KB<TAB>status"
run() {
  local name=$1 limited=$2 t
  shift 2
  t=$(mktemp)
  local status=0
  if [ "$limited" = yes ]; then
    bash -c 'echo $$ >"$0/cgroup.procs" && exec /usr/bin/time -f "%e	%M" -o "$1" "${@:2}"' \
      "$group" "$t" "$@" >"$out/$name.log" 2>&1 || status=$?
  else
    /usr/bin/time -f "%e	%M" -o "$t" "$@" >"$out/$name.log" 2>&1 || status=$?
  fi
  printf '%s\t%s\n' "$(tail -n 1 "$t")" "$status"
  rm -f "$t"
}

rm -f "$out/$PAIR.bsdiff" "$out/$PAIR.free.pch" "$out/$PAIR.limited.pch"
IFS=$'\t' read -r bsecs bkb _ <<<"$(run bsdiff no bsdiff "$old" "$new" "$out/$PAIR.bsdiff")"
limit_kb=${LIMIT_MB:+$((LIMIT_MB * 1024))}
limit_kb=${limit_kb:-$bkb}
echo $((limit_kb * 1024)) >"$limitfile"
[ -e "$swapfile" ] && echo $((limit_kb * 1024)) >"$swapfile" 2>/dev/null || true

IFS=$'\t' read -r fsecs fkb fstatus <<<"$(run free no "$LUMDELTA" "$old" "$new" "$out/$PAIR.free.pch" "${CODING[@]}")"
IFS=$'\t' read -r lsecs lkb lstatus <<<"$(run limited yes "$LUMDELTA" "$old" "$new" "$out/$PAIR.limited.pch" "${CODING[@]}")"

same=no
if [ "$lstatus" = 0 ] && cmp -s "$out/$PAIR.free.pch" "$out/$PAIR.limited.pch" &&
  cmp -s <(tr -d '\r' <"$out/free.log" | sed "s|$PAIR.free.pch|P|g") \
    <(tr -d '\r' <"$out/limited.log" | sed "s|$PAIR.limited.pch|P|g"); then
  same=yes
fi
applies=no
"$LUMFIX" "$old" "$out/$PAIR.limited.pch" "$out/$PAIR.limited.new" QUIET >/dev/null 2>&1 &&
  cmp -s "$out/$PAIR.limited.new" "$new" && applies=yes
rm -f "$out/$PAIR.limited.new"

printf '%-28s %9s %10s %7s %12s\n' run seconds peak_MB status patch_bytes
printf '%-28s %9s %10s %7s %12s\n' "bsdiff" "$bsecs" "$((bkb / 1024))" 0 "$(stat -c%s "$out/$PAIR.bsdiff")"
printf '%-28s %9s %10s %7s %12s\n' "lumdelta ${CODING[*]}" "$fsecs" "$((fkb / 1024))" "$fstatus" \
  "$(stat -c%s "$out/$PAIR.free.pch")"
printf '%-28s %9s %10s %7s %12s\n' "same, limit $((limit_kb / 1024)) MB" "$lsecs" "$((lkb / 1024))" "$lstatus" \
  "$(stat -c%s "$out/$PAIR.limited.pch" 2>/dev/null || echo -)"
echo "same patch file and output: $same; applies: $applies; time limited/free: $(awk -v a="$lsecs" -v b="$fsecs" 'BEGIN{printf "%.2f", a/b}')"
