#!/usr/bin/env bash
# lumdelta.sh -- time, peak memory and patch size of lumdelta (quick mode,
# MODE 1 to 4, AUTO, AUTO DEEP) beside xdelta3 (-e -0 -S none, and -9) and
# bsdiff, on generated pairs of about 1, 10 and 100 MB, on pairs of files of
# zero bytes only (1 and 64 MB), and on the real pairs that make-corpus.sh
# builds from Debian packages. Every patch is applied with its own program and
# compared with the new file. A run that passes TIMEOUT is stopped and
# reported with how far it got (pass and percentage shown last).
#
# Usage: bench/lumdelta.sh [PAIR...]
#   PAIR: gen1, gen10, gen100, zero1, zero64, foreign (postgres with 4 MB of
#         other code inserted), movedtext (3 MB of text with moved blocks),
#         tzdata.zi, libc.so.6, postgres, mariadbd (default: all of them)
# Environment:
#   BENCH_DIR    work directory (default: build-bench under the repository)
#   CORPUS_DIR   corpus directory (default: $BENCH_DIR/corpus); built when absent
#   MAKE_CORPUS  the corpus script (default: ../shared/bench/make-corpus.sh)
#   LUMDELTA, LUMFIX   programs to measure (default: built in $BENCH_DIR/build)
#   MODES        lumdelta codings to run, of quick 1 2 3 4 auto autodeep
#                (default: "quick 3")
#   OTHERS       other programs to run, of xdelta3 xdelta3-9 bsdiff
#                (default: "xdelta3")
#   TIMEOUT      seconds allowed per run (default: 600); a run that takes
#                longer is reported as a timeout
#   QUICKRUN, REPEAT   a command whose first run ends within QUICKRUN seconds
#                (default: 2) runs REPEAT times in all (default: 5), and its
#                median time is reported
#
# Output: a table on standard output and $BENCH_DIR/results.tsv.
set -euo pipefail
export LC_ALL=C

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH_DIR=${BENCH_DIR:-$ROOT/build-bench}
CORPUS_DIR=${CORPUS_DIR:-$BENCH_DIR/corpus}
MAKE_CORPUS=${MAKE_CORPUS:-$ROOT/../shared/bench/make-corpus.sh}
MODES=${MODES:-"quick 3"}
OTHERS=${OTHERS:-xdelta3}
TIMEOUT=${TIMEOUT:-600}
QUICKRUN=${QUICKRUN:-2}
REPEAT=${REPEAT:-5}
mkdir -p "$BENCH_DIR/gen" "$BENCH_DIR/out"

# --- tools ---------------------------------------------------------------------------------
if [ -z "${LUMDELTA:-}" ] || [ -z "${LUMFIX:-}" ]; then
  cmake -S "$ROOT" -B "$BENCH_DIR/build" -DCMAKE_BUILD_TYPE=Release -DLUM_TESTS=OFF >/dev/null
  cmake --build "$BENCH_DIR/build" -j2 --target lumdelta lumfix >/dev/null
  LUMDELTA=$BENCH_DIR/build/programs/lumdelta
  LUMFIX=$BENCH_DIR/build/programs/lumfix
fi
for tool in $OTHERS; do
  tool=${tool%-9}
  if ! command -v "$tool" >/dev/null; then
    apt-get update -qq && apt-get install -y -qq "$tool" >/dev/null
  fi
done
[ -x /usr/bin/time ] || apt-get install -y -qq time >/dev/null

# --- pairs ---------------------------------------------------------------------------------
# A binary-like file (records with counters, zero padding, strings, code-like
# noise) and a copy with edits spread over it: replaced, inserted, deleted and
# moved pieces. Deterministic for a given size.
generate() {  # generate SIZE_MB DIR
  [ -f "$2/new" ] && return
  mkdir -p "$2"
  python3 - "$1" "$2" <<'EOF'
import random, struct, sys
mb, d = int(sys.argv[1]), sys.argv[2]
size = mb * 1000000
rng = random.Random(mb)
words = [b"error", b"config", b"value", b"index", b"table", b"record", b"/usr/lib/", b"%s: %d\n"]
parts, n, i = [], 0, 0
while n < size:
    k = rng.randrange(10)
    if k < 4:    # fixed-size records: a counter, flags, a pointer-like number
        p = struct.pack("<IHHQ", i, rng.randrange(4), 0, 0x400000 + 16 * i)
    elif k < 6:  # zero padding
        p = bytes(rng.randrange(1, 64))
    elif k < 8:  # strings
        p = b" ".join(rng.choice(words) for _ in range(rng.randrange(1, 6))) + b"\0"
    else:        # code-like noise
        p = rng.randbytes(rng.randrange(8, 200))
    parts.append(p); n += len(p); i += 1
old = b"".join(parts)[:size]
new = bytearray(old)
for _ in range(max(20, mb * 20)):
    at = rng.randrange(len(new)); ln = rng.randrange(1, 2000); op = rng.randrange(4)
    if op == 0:   new[at:at + ln] = rng.randbytes(ln)
    elif op == 1: new[at:at] = rng.randbytes(ln)
    elif op == 2: del new[at:at + ln]
    else:
        piece = bytes(new[at:at + ln]); del new[at:at + ln]
        to = rng.randrange(len(new)); new[to:to] = piece
open(d + "/old", "wb").write(old)
open(d + "/new", "wb").write(bytes(new))
EOF
}

zeros() {  # zeros SIZE_MB DIR: old and new file of zero bytes only
  [ -f "$2/new" ] && return
  mkdir -p "$2"
  head -c "$(($1 * 1048576))" /dev/zero >"$2/old"
  cp "$2/old" "$2/new"
}

# foreign DIR: postgres from the corpus, with 4 MB of mariadbd's code (which
# postgres does not hold) inserted in the middle of the new file: long
# stretches that no window can match.
foreign() {
  [ -f "$1/new" ] && return
  mkdir -p "$1"
  local c=$CORPUS_DIR/pairs
  [ -f "$c/mariadbd/new" ] || bash "$MAKE_CORPUS" "$CORPUS_DIR" >&2
  cp "$c/postgres/old" "$1/old"
  local half=$(($(stat -c%s "$c/postgres/new") / 2))
  { head -c "$half" "$c/postgres/new"; tail -c +8000001 "$c/mariadbd/new" | head -c 4000000
    tail -c +$((half + 1)) "$c/postgres/new"; } >"$1/new"
}

# movedtext DIR: about 3 MB of text lines, and a copy in which a quarter of its
# 48 KB blocks moved elsewhere and a line in every 50 changed. Deterministic.
movedtext() {
  [ -f "$1/new" ] && return
  mkdir -p "$1"
  python3 - "$1" <<'EOF2'
import random, sys
d = sys.argv[1]
rng = random.Random(7)
words = [w.encode() for w in "zone rule link from to in on at save letter continent island standard daylight time "
         "offset until north south east west summer winter first last sunday monday".split()]
lines = []
while sum(len(l) for l in lines) < 3000000:
    lines.append(b" ".join(rng.choice(words) for _ in range(rng.randrange(3, 12))) + b" %d\n" % rng.randrange(10**6))
old = b"".join(lines)
blocks = [old[i:i + 49152] for i in range(0, len(old), 49152)]
for _ in range(len(blocks) // 4):
    b = blocks.pop(rng.randrange(len(blocks)))
    blocks.insert(rng.randrange(len(blocks) + 1), b)
newlines = b"".join(blocks).split(b"\n")
for i in range(0, len(newlines), 50):
    newlines[i] = b"changed " + newlines[i][::-1]
open(d + "/old", "wb").write(old)
open(d + "/new", "wb").write(b"\n".join(newlines))
EOF2
}

pairdir() {  # pairdir NAME -> directory holding old and new
  case $1 in
    zero1) zeros 1 "$BENCH_DIR/gen/zero1"; echo "$BENCH_DIR/gen/zero1" ;;
    zero64) zeros 64 "$BENCH_DIR/gen/zero64"; echo "$BENCH_DIR/gen/zero64" ;;
    gen1) generate 1 "$BENCH_DIR/gen/gen1"; echo "$BENCH_DIR/gen/gen1" ;;
    gen10) generate 10 "$BENCH_DIR/gen/gen10"; echo "$BENCH_DIR/gen/gen10" ;;
    gen100) generate 100 "$BENCH_DIR/gen/gen100"; echo "$BENCH_DIR/gen/gen100" ;;
    foreign) foreign "$BENCH_DIR/gen/foreign"; echo "$BENCH_DIR/gen/foreign" ;;
    movedtext) movedtext "$BENCH_DIR/gen/movedtext"; echo "$BENCH_DIR/gen/movedtext" ;;
    *)
      if [ ! -f "$CORPUS_DIR/pairs/$1/new" ]; then
        bash "$MAKE_CORPUS" "$CORPUS_DIR" >&2
      fi
      echo "$CORPUS_DIR/pairs/$1"
      ;;
  esac
}

# --- measuring -----------------------------------------------------------------------------
# measure PATCH COMMAND... -> prints "seconds<TAB>peak KB<TAB>patch bytes"; on a
# timeout "timeout<TAB>-<TAB>how far it got". Seconds are wall time to the
# millisecond. A command that ends within QUICKRUN seconds runs REPEAT times in
# all, and the median time is reported (the peak is the largest), so that the
# small pairs' times say more than their start-up noise.
measure() {
  local patch=$1; shift
  local t o times=() peak=0 runs=1 k start end
  t=$(mktemp); o=$(mktemp)
  for ((k = 0; k < runs; k++)); do
    rm -f "$patch"
    start=$(date +%s%N)
    if ! timeout "$TIMEOUT" /usr/bin/time -f "%M" -o "$t" "$@" >"$o" 2>&1; then
      # The last pass line and progress figure the program printed.
      local pass pct
      pass=$(tr '\r' '\n' <"$o" | grep -ao 'Pass *[0-9]* of *[0-9]*' | tail -n 1 | tr -s ' ')
      pct=$(tr '\r' '\n' <"$o" | grep -aoE '^ *[0-9]+%' | tail -n 1 | tr -d ' ')
      printf 'timeout\t-\t%s\n' "$(echo "${pass:+$pass, }${pct:-0%}" | tr ' ' '_')"
      rm -f "$t" "$o"
      return
    fi
    end=$(date +%s%N)
    times+=($(((end - start) / 1000000)))
    [ "$(tail -n 1 "$t")" -gt "$peak" ] && peak=$(tail -n 1 "$t")
    [ "$k" -eq 0 ] && [ "${times[0]}" -lt $((QUICKRUN * 1000)) ] && runs=$REPEAT
  done
  local median
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((${#times[@]} + 1) / 2))p")
  printf '%s\t%s\t%s\n' "$(awk -v ms="$median" 'BEGIN{printf "%.3f", ms/1000}')" "$peak" "$(stat -c%s "$patch")"
  rm -f "$t" "$o"
}

PAIRS=("$@")
[ ${#PAIRS[@]} -gt 0 ] || PAIRS=(gen1 gen10 gen100 zero1 zero64 foreign movedtext tzdata.zi libc.so.6 postgres mariadbd)
RESULTS=$BENCH_DIR/results.tsv
printf 'pair\told_bytes\tnew_bytes\tprogram\tseconds\tpeak_kb\tpatch_bytes\tcheck\n' >"$RESULTS"
printf '%-10s %11s %11s  %-16s %9s %9s %11s  %s\n' pair old new program seconds peak_MB patch check

for name in "${PAIRS[@]}"; do
  d=$(pairdir "$name")
  oldsize=$(stat -c%s "$d/old"); newsize=$(stat -c%s "$d/new")
  runs=()
  for m in $MODES; do runs+=("lumdelta-$m"); done
  for o in $OTHERS; do runs+=("$o"); done
  for prog in "${runs[@]}"; do
    out=$BENCH_DIR/out/$name.$prog
    case $prog in
      lumdelta-quick) r=$(measure "$out" "$LUMDELTA" "$d/old" "$d/new" "$out") ;;
      lumdelta-auto) r=$(measure "$out" "$LUMDELTA" "$d/old" "$d/new" "$out" AUTO) ;;
      lumdelta-autodeep) r=$(measure "$out" "$LUMDELTA" "$d/old" "$d/new" "$out" AUTO DEEP) ;;
      lumdelta-*) r=$(measure "$out" "$LUMDELTA" "$d/old" "$d/new" "$out" MODE "${prog#lumdelta-}") ;;
      xdelta3) r=$(measure "$out" xdelta3 -e -0 -S none -f -s "$d/old" "$d/new" "$out") ;;
      xdelta3-9) r=$(measure "$out" xdelta3 -e -9 -f -s "$d/old" "$d/new" "$out") ;;
      bsdiff) r=$(measure "$out" bsdiff "$d/old" "$d/new" "$out") ;;
    esac
    check=-
    if [ "${r%%	*}" != timeout ]; then
      if [ "${prog%-9}" = xdelta3 ]; then
        xdelta3 -d -f -s "$d/old" "$out" "$out.new" >/dev/null 2>&1 && cmp -s "$out.new" "$d/new" && check=ok || check=FAIL
      elif [ "$prog" = bsdiff ]; then
        bspatch "$d/old" "$out.new" "$out" >/dev/null 2>&1 && cmp -s "$out.new" "$d/new" && check=ok || check=FAIL
      else
        "$LUMFIX" "$d/old" "$out" "$out.new" >/dev/null 2>&1 && cmp -s "$out.new" "$d/new" && check=ok || check=FAIL
      fi
      rm -f "$out.new"
    fi
    IFS=$'\t' read -r secs kb bytes <<<"$r"
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$oldsize" "$newsize" "$prog" "$secs" "$kb" "$bytes" "$check" >>"$RESULTS"
    mb=-; [ "$kb" = - ] || mb=$(awk -v k="$kb" 'BEGIN{printf "%.1f", k/1024}')
    printf '%-10s %11s %11s  %-16s %9s %9s %11s  %s\n' "$name" "$oldsize" "$newsize" "$prog" "$secs" "$mb" "$bytes" "$check"
  done
done
