#!/usr/bin/env bash
# Checks that a refactored or faster build of lumdelta and lumfix gives
# byte-identical results to a reference build on real files: the same standard
# output (escape sequences and "\r" progress included), standard error, exit
# status, patch file and rebuilt file, run for run.
#
#   tests/equivalence/outputs.sh record BUILD_DIR CORPUS_DIR OUT_DIR [PAIR...]
#   tests/equivalence/outputs.sh diff OUT_A OUT_B
#
# record runs BUILD_DIR/programs/lumdelta and BUILD_DIR/programs/lumfix (or,
# for a reference build of the earlier layout, BUILD_DIR/compare/lumdelta and
# BUILD_DIR/patch/lumfix) over the corpus and writes OUT_DIR/results.tsv, one
# line per run:
#   run  status  stdout bytes, sha256  stderr bytes, sha256
#        file bytes, sha256, mode  check
# "file" is the patch file after a lumdelta run and an inspection, and the
# rebuilt file after a lumfix run. "check" is ok, or FAIL:<what> for a run that did not do what it
# should (a rebuilt file that differs from the new file, a failed run, a patch
# file changed by a refused append, files left in TMPDIR); record reports those
# on stderr and ends with status 1 once everything has run. Standard output
# and error below 1 MB are kept in OUT_DIR/out/<run>.txt and .err; larger ones
# only by their hash. OUT_DIR/times.tsv has the seconds each run took (not
# compared), OUT_DIR/info.txt what was recorded. results.tsv appears only when
# the whole record is done.
#
# CORPUS_DIR holds pairs/<name>/{old,new} and versions/<name>/{1,2,3} (oldest
# first). Every pair is run in quick mode, MODE 1-4, AUTO, AUTO DEEP, COMPACT
# and COMPACT DEEP, with VERBOSE and with VARY (see PAIR_ROWS below), and once
# more appending the same old file to an existing patch file (refused with
# status 5); every patch file made is applied with lumfix and looked into with
# lumfix --list, --test and --which. Each version series gets two entries
# (1->3 and 2->3, the second appended) with AUTO, MODE 1, quick mode and
# COMPACT, then lumfix from 1 with RECURSIVE and from 2, and the inspections. Programs run in a scratch directory on copies
# named old, new, p.pch, out (1, 2, 3 for a series), so no absolute path shows
# in their output.
#
# PAIR... limits the record to some pairs: a name under pairs/, "versions" for
# every series, or versions/<name> for one. ROWS limits it to some rows: a list
# of codings (quick 1 2 3 4 auto deep compact) and row names (e.g. mode1-verbose,
# again), for example ROWS="quick 1 auto". A whole record of a Release build
# takes about 11 minutes on two cores, a third of it AUTO DEEP (with and
# without VERBOSE) on the largest pair.
#
# COMPACT walks a long new file in two halves side by side, and its progress
# figures count what both have walked: which figures it shows depends on the
# threads' timing, run to run. So a COMPACT run's progress figures are checked
# to rise to 100 and then recorded as one mark; everything else it prints is
# recorded as it is.
#
# diff compares the runs both records have, prints every run whose line differs
# (with a diff of the kept texts, escapes made visible by cat -v) and ends with
# status 1; with no difference it prints one summary line, naming how many runs
# only one record has, and ends with status 0.
set -euo pipefail
export LC_ALL=C
# The usual lines, whatever terminal this runs in (TERM=dumb asks for plain
# ones, which a reference build may not know).
unset TERM
umask 022

# A run's standard output or error is kept as text below this size.
readonly KEEP_LIMIT=1048576

# Rows run on each pair: name|coding|lumdelta options. The coding is what ROWS
# selects by.
readonly PAIR_ROWS=(
  "quick|quick|"
  "mode1|1|MODE 1"
  "mode2|2|MODE 2"
  "mode3|3|MODE 3"
  "mode4|4|MODE 4"
  "auto|auto|AUTO"
  "auto-deep|deep|AUTO DEEP"
  "quick-verbose|quick|VERBOSE"
  "mode1-verbose|1|MODE 1 VERBOSE"
  "mode3-verbose|3|MODE 3 VERBOSE"
  "auto-verbose|auto|AUTO VERBOSE"
  "auto-deep-verbose|deep|AUTO DEEP VERBOSE"
  "mode1-vary-2|1|MODE 1 VARY -2"
  "mode2-vary3|2|MODE 2 VARY 3"
  "mode3-vary-1|3|MODE 3 VARY -1"
  "mode4-vary2|4|MODE 4 VARY 2"
  "quick-vary1|quick|VARY 1"
  "compact|compact|COMPACT"
  "compact-deep|compact|COMPACT DEEP"
  "compact-verbose|compact|COMPACT VERBOSE"
)
# The refused second append of the same old file, made in quick mode.
readonly AGAIN_ROW="again|quick"
# Codings of the version series.
readonly SERIES_ROWS=(
  "auto|auto|AUTO"
  "mode1|1|MODE 1"
  "quick|quick|"
  "compact|compact|COMPACT"
)
readonly CODINGS="quick 1 2 3 4 auto deep compact"
readonly HEADER=$'#run\tstatus\tstdout_bytes\tstdout_sha256\tstderr_bytes\tstderr_sha256\tfile_bytes\tfile_sha256\tfile_mode\tcheck'

usage() {
  echo "usage: $0 record BUILD_DIR CORPUS_DIR OUT_DIR [PAIR...]" >&2
  echo "       $0 diff OUT_A OUT_B" >&2
  exit 2
}

die() {
  echo "outputs.sh: $*" >&2
  exit 2
}

# ---------------------------------------------------------------- record

# selected CODING NAME: whether ROWS (default: all) takes the row.
selected() {
  [[ -z ${ROWS:-} ]] && return 0
  local word
  for word in $ROWS; do
    [[ $word == "$1" || $word == "$2" ]] && return 0
  done
  return 1
}

check_rows() {
  [[ -z ${ROWS:-} ]] && return 0
  local known=" $CODINGS ${AGAIN_ROW%%|*} " row word
  for row in "${PAIR_ROWS[@]}" "${SERIES_ROWS[@]}"; do known+="${row%%|*} "; done
  for word in $ROWS; do
    [[ $known == *" $word "* ]] || die "ROWS: unknown row or coding '$word' (codings: $CODINGS)"
  done
}

# hash_of FILE: "bytes<TAB>sha256", or "-<TAB>-" for a missing file.
hash_of() {
  if [[ -f $1 ]]; then
    printf '%s\t%s' "$(wc -c <"$1" | tr -d ' ')" "$(sha256sum "$1" | cut -d' ' -f1)"
  else
    printf -- '-\t-'
  fi
}

mode_of() {
  if [[ -f $1 ]]; then stat -c %a "$1"; else echo -; fi
}

now() { echo "$EPOCHREALTIME"; }

# elapsed SINCE: seconds since SINCE with one decimal.
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

clock() {
  local s=$((EPOCHSECONDS - record_start))
  printf '%02d:%02d:%02d' $((s / 3600)) $((s / 60 % 60)) $((s % 60))
}

# execute NAME PROGRAM ARGS...: runs PROGRAM in $work with output captured in
# $scratch, and sets `status` and `seconds`.
execute() {
  local name=$1 start
  shift
  rm -rf "$scratch/tmp" && mkdir "$scratch/tmp"
  start=$(now)
  status=0
  (cd "$work" && TMPDIR="$scratch/tmp" "$@" <"/dev/null" >"$scratch/stdout" 2>"$scratch/stderr") || status=$?
  seconds=$(elapsed "$start")
  printf '%s\t%s\n' "$name" "$seconds" >>"$outdir/times.tsv"
}

# finish NAME FILE CHECK: writes the run's line and keeps its small texts.
finish() {
  local name=$1 file=$2 check=$3
  if [[ -n $(ls -A "$scratch/tmp") ]]; then
    check=$( [[ $check == ok ]] && echo "FAIL:tmp-left" || echo "$check,tmp-left")
  fi
  local line
  line=$(printf '%s\t%s\t%s\t%s\t%s\t%s\t%s' "$name" "$status" "$(hash_of "$scratch/stdout")" \
    "$(hash_of "$scratch/stderr")" "$(hash_of "$file")" "$(mode_of "$file")" "$check")
  echo "$line" >>"$outdir/results.tsv.part"
  mkdir -p "$(dirname "$outdir/out/$name")"
  if (($(wc -c <"$scratch/stdout") < KEEP_LIMIT)); then cp "$scratch/stdout" "$outdir/out/$name.txt"; fi
  local errbytes
  errbytes=$(wc -c <"$scratch/stderr")
  if ((errbytes > 0 && errbytes < KEEP_LIMIT)); then cp "$scratch/stderr" "$outdir/out/$name.err"; fi
  runs=$((runs + 1))
  local size
  size=$(cut -f7 <<<"$line")
  printf '[%s] %-44s status %2s  %8ss  file %10s bytes  %s\n' "$(clock)" "$name" "$status" "$seconds" "$size" \
    "$check" >&2
  if [[ $check != ok ]]; then
    problems+=("$name: $check")
    echo "!!! $name: $check" >&2
  fi
}

# fold_progress: replaces each run of progress figures in the captured
# standard output ("\r  0%\r  1%...\r100%" before the line is erased) by one
# mark; fails unless the figures of every run rise and end at 100.
fold_progress() {
  perl -0777 -i -pe '
    s{((?:\r *\d{1,3}%)+)(?=\r\e\[K)}{
      my @f = ($1 =~ /(\d+)%/g);
      for my $i (1 .. $#f) { $bad = 1 if $f[$i] <= $f[$i - 1] }
      $bad = 1 if $f[-1] != 100;
      "\r<progress>"
    }ge;
    END { exit($bad ? 1 : 0) }' "$scratch/stdout"
}

# delta NAME OLD NEW OPTIONS: a lumdelta run that should succeed; returns
# whether it did.
delta() {
  local name=$1 old=$2 new=$3 options=$4
  local -a words=()
  read -r -a words <<<"$options"
  execute "$name" "$lumdelta" "$old" "$new" p.pch "${words[@]}"
  local check=ok rising=yes
  if [[ " $options " == *" COMPACT "* ]]; then fold_progress || rising=no; fi
  if ((status != 0)); then
    check="FAIL:lumdelta-status-$status"
  elif [[ ! -f $work/p.pch ]]; then
    check="FAIL:no-patch-file"
  elif [[ $rising == no ]]; then
    check="FAIL:progress-figures"
  fi
  finish "$name" "$work/p.pch" "$check"
  [[ $check == ok ]]
}

# apply NAME OLD EXPECTED [KEYWORD...]: a lumfix run whose rebuilt file must
# equal EXPECTED; the patch file must stay as it was.
apply() {
  local name=$1 old=$2 expected=$3
  shift 3
  local before
  before=$(hash_of "$work/p.pch")
  rm -f "$work/out"
  execute "$name" "$lumfix" "$old" p.pch out "$@"
  local check=ok
  if ((status != 0)); then
    check="FAIL:lumfix-status-$status"
  elif [[ ! -f $work/out ]]; then
    check="FAIL:no-rebuilt-file"
  elif ! cmp -s "$work/out" "$work/$expected"; then
    check="FAIL:rebuilt-file-differs-from-$expected"
  fi
  if [[ $(hash_of "$work/p.pch") != "$before" ]]; then
    check=$( [[ $check == ok ]] && echo "FAIL:patch-file-changed" || echo "$check,patch-file-changed")
  fi
  finish "$name" "$work/out" "$check"
  rm -f "$work/out"
}

# inspect NAME OLD: lumfix --list, --test and --which OLD on the patch file,
# which must succeed and leave the patch file as it was.
inspect() {
  local name=$1 old=$2 flag before check
  for flag in list test which; do
    before=$(hash_of "$work/p.pch")
    if [[ $flag == which ]]; then
      execute "$name.$flag" "$lumfix" --which "$old" p.pch
    else
      execute "$name.$flag" "$lumfix" --$flag p.pch
    fi
    check=ok
    if ((status != 0)); then check="FAIL:lumfix-$flag-status-$status"; fi
    if [[ $(hash_of "$work/p.pch") != "$before" ]]; then
      check=$( [[ $check == ok ]] && echo "FAIL:patch-file-changed" || echo "$check,patch-file-changed")
    fi
    finish "$name.$flag" "$work/p.pch" "$check"
  done
}

# again NAME: appends old a second time to a fresh quick-mode patch file; the
# run must be refused with status 5 and leave the patch file as it was.
again() {
  local name=$1 before
  rm -f "$work/p.pch"
  (cd "$work" && TMPDIR="$scratch/tmp" "$lumdelta" old new p.pch </dev/null >/dev/null 2>&1) ||
    { problems+=("$name: the first append failed"); echo "!!! $name: the first append failed" >&2; return; }
  before=$(hash_of "$work/p.pch")
  execute "$name" "$lumdelta" old new p.pch
  local check=ok
  if ((status != 5)); then
    check="FAIL:status-$status-not-5"
  elif ! grep -qF "Patches for old already in p.pch." "$scratch/stdout"; then
    check="FAIL:no-already-in-message"
  fi
  if [[ $(hash_of "$work/p.pch") != "$before" ]]; then
    check=$( [[ $check == ok ]] && echo "FAIL:patch-file-changed" || echo "$check,patch-file-changed")
  fi
  finish "$name" "$work/p.pch" "$check"
}

record_pair() {
  local pair=$1 row name coding options
  rm -rf "$work" && mkdir "$work"
  cp "$corpus/pairs/$pair/old" "$work/old"
  cp "$corpus/pairs/$pair/new" "$work/new"
  echo "== $pair (old $(wc -c <"$work/old") bytes, new $(wc -c <"$work/new") bytes)" >&2
  for row in "${PAIR_ROWS[@]}"; do
    IFS='|' read -r name coding options <<<"$row"
    selected "$coding" "$name" || continue
    rm -f "$work/p.pch"
    if delta "$pair/$name" old new "$options"; then
      apply "$pair/$name.lumfix" old new
      inspect "$pair/$name" old
    fi
  done
  IFS='|' read -r name coding <<<"$AGAIN_ROW"
  if selected "$coding" "$name"; then again "$pair/$name"; fi
  rm -rf "$work"
}

record_series() {
  local series=$1 row name coding options
  rm -rf "$work" && mkdir "$work"
  cp "$corpus/versions/$series/1" "$corpus/versions/$series/2" "$corpus/versions/$series/3" "$work/"
  echo "== versions/$series ($(wc -c <"$work/1"), $(wc -c <"$work/2"), $(wc -c <"$work/3") bytes)" >&2
  for row in "${SERIES_ROWS[@]}"; do
    IFS='|' read -r name coding options <<<"$row"
    selected "$coding" "$name" || continue
    rm -f "$work/p.pch"
    local prefix="versions/$series/$name"
    if delta "$prefix.1-3" 1 3 "$options" && delta "$prefix.2-3" 2 3 "$options"; then
      apply "$prefix.lumfix1-recursive" 1 3 RECURSIVE
      apply "$prefix.lumfix2" 2 3
      inspect "$prefix" 1
    fi
  done
  rm -rf "$work"
}

record() {
  (($# >= 3)) || usage
  [[ -d $1 ]] || die "no build directory $1"
  [[ -d $2 ]] || die "no corpus directory $2"
  local build corpus
  build=$(cd "$1" && pwd)
  corpus=$(cd "$2" && pwd)
  outdir=$3
  shift 3
  lumdelta=$build/programs/lumdelta
  lumfix=$build/programs/lumfix
  if [[ ! -x $lumdelta && -x $build/compare/lumdelta ]]; then
    lumdelta=$build/compare/lumdelta
    lumfix=$build/patch/lumfix
  fi
  [[ -x $lumdelta && -x $lumfix ]] || die "$build lacks programs/lumdelta and programs/lumfix"
  check_rows

  # What to run: the pairs named, else every pair (smallest first) and every
  # version series.
  local -a pairs=() series=()
  local arg
  if (($# == 0)); then
    local -a all=()
    mapfile -t all < <(cd "$corpus/pairs" && for d in */; do echo "$(wc -c <"$d/new") ${d%/}"; done | sort -n |
      cut -d' ' -f2)
    set -- "${all[@]}" versions
  fi
  for arg in "$@"; do
    if [[ $arg == versions ]]; then
      local -a found=()
      mapfile -t found < <(cd "$corpus/versions" && ls)
      series+=("${found[@]}")
    elif [[ $arg == versions/* && -d $corpus/$arg ]]; then
      series+=("${arg#versions/}")
    elif [[ -n $arg && $arg != */* && -f $corpus/pairs/$arg/old && -f $corpus/pairs/$arg/new ]]; then
      pairs+=("$arg")
    else
      die "unknown pair '$arg' (pairs: $(cd "$corpus/pairs" && echo *); versions)"
    fi
  done

  mkdir -p "$outdir"
  outdir=$(cd "$outdir" && pwd)
  rm -rf "$outdir/out" "$outdir/results.tsv" "$outdir/results.tsv.part" "$outdir/times.tsv" "$outdir/info.txt"
  mkdir "$outdir/out"
  echo "$HEADER" >"$outdir/results.tsv.part"
  : >"$outdir/times.tsv"

  scratch=$(mktemp -d "${TMPDIR:-/tmp}/lumequiv.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  work=$scratch/work

  record_start=$EPOCHSECONDS
  runs=0
  problems=()
  local p s
  for p in "${pairs[@]}"; do record_pair "$p"; done
  for s in "${series[@]}"; do record_series "$s"; done
  local took=$((EPOCHSECONDS - record_start))

  {
    echo "build: $build"
    echo "lumdelta: $(sha256sum "$lumdelta" | cut -d' ' -f1)"
    echo "lumfix: $(sha256sum "$lumfix" | cut -d' ' -f1)"
    echo "corpus: $corpus"
    echo "pairs: ${pairs[*]}"
    echo "versions: ${series[*]}"
    echo "ROWS: ${ROWS:-(all)}"
    echo "runs: $runs"
    echo "seconds: $took"
    echo "problems: ${#problems[@]}"
  } >"$outdir/info.txt"
  mv "$outdir/results.tsv.part" "$outdir/results.tsv"

  echo "Recorded $runs runs in $took s into $outdir/results.tsv." >&2
  if ((${#problems[@]} > 0)); then
    echo "!!! ${#problems[@]} run(s) did not do what they should:" >&2
    printf '!!!   %s\n' "${problems[@]}" >&2
    exit 1
  fi
}

# ---------------------------------------------------------------- diff

readonly FIELDS=(run status stdout_bytes stdout_sha256 stderr_bytes stderr_sha256 file_bytes file_sha256 file_mode
  check)

# show_text_diff A B WHAT: a diff of two kept texts, escapes made visible.
show_text_diff() {
  local a=$1 b=$2 what=$3
  if [[ ! -f $a && ! -f $b ]]; then
    echo "  ($what not kept: 1 MB or more, or empty)"
    return
  fi
  local text
  text=$(diff -u --label "$what A" --label "$what B" <(if [[ -f $a ]]; then cat -v "$a"; fi) \
    <(if [[ -f $b ]]; then cat -v "$b"; fi) || true)
  head -n 200 <<<"$text" | sed 's/^/  /'
  if (($(wc -l <<<"$text") > 200)); then echo "  (diff cut at 200 lines; the texts are $a and $b)"; fi
}

diff_records() {
  (($# == 2)) || usage
  local a=$1 b=$2
  [[ -f $a/results.tsv ]] || die "$a/results.tsv is missing (record not finished?)"
  [[ -f $b/results.tsv ]] || die "$b/results.tsv is missing (record not finished?)"
  local header_a header_b
  header_a=$(head -n1 "$a/results.tsv")
  header_b=$(head -n1 "$b/results.tsv")
  [[ $header_a == "$header_b" ]] || die "the records have different columns"

  local -A line_a=() line_b=()
  local -a order=()
  local name line
  while IFS= read -r line; do
    [[ $line == \#* ]] && continue
    name=${line%%$'\t'*}
    line_a[$name]=$line
    order+=("$name")
  done <"$a/results.tsv"
  while IFS= read -r line; do
    [[ $line == \#* ]] && continue
    name=${line%%$'\t'*}
    line_b[$name]=$line
  done <"$b/results.tsv"

  local compared=0 differing=0 only_a=0 only_b=0 i
  local -a fa fb
  for name in "${order[@]}"; do
    if [[ -z ${line_b[$name]+set} ]]; then
      only_a=$((only_a + 1))
      continue
    fi
    compared=$((compared + 1))
    [[ ${line_a[$name]} == "${line_b[$name]}" ]] && continue
    differing=$((differing + 1))
    echo "DIFFERS $name"
    IFS=$'\t' read -r -a fa <<<"${line_a[$name]}"
    IFS=$'\t' read -r -a fb <<<"${line_b[$name]}"
    for ((i = 1; i < ${#FIELDS[@]}; i++)); do
      [[ ${fa[i]:-} == "${fb[i]:-}" ]] || printf '  %-14s A: %s\n  %-14s B: %s\n' "${FIELDS[i]}" "${fa[i]:-}" "" "${fb[i]:-}"
    done
    [[ ${fa[3]:-} == "${fb[3]:-}" ]] || show_text_diff "$a/out/$name.txt" "$b/out/$name.txt" "stdout"
    [[ ${fa[5]:-} == "${fb[5]:-}" ]] || show_text_diff "$a/out/$name.err" "$b/out/$name.err" "stderr"
  done
  for name in "${!line_b[@]}"; do
    [[ -n ${line_a[$name]+set} ]] || only_b=$((only_b + 1))
  done

  local unmatched=""
  if ((only_a + only_b > 0)); then
    unmatched="; $only_a run(s) only in A and $only_b only in B not compared"
  fi
  if ((compared == 0)); then
    echo "No run in common between $a and $b$unmatched."
    exit 1
  fi
  if ((differing > 0)); then
    echo "$differing of $compared run(s) in common differ$unmatched."
    exit 1
  fi
  echo "All $compared run(s) in common are identical$unmatched."
}

case ${1:-} in
  record) shift && record "$@" ;;
  diff) shift && diff_records "$@" ;;
  *) usage ;;
esac
