#!/usr/bin/env bash
# Cross-byte-order check of the patch file: lumdelta of two builds (typically a
# native little-endian one and a big-endian one run under qemu-user) must write
# byte-identical patch files, print the same lines and end with the same status
# for the same inputs, in quick mode and in every coding. Each patch file must
# also rebuild the new files when applied by the other build's lumfix.
#
#   tests/crossendian/compare-patches.sh NATIVE_BUILD OTHER_BUILD
#
# The inputs are seeded files written by gen_cases.cpp (compiled here with the
# host's C++ compiler), and executables that elfsample.c gives in two versions
# (compiled here with the host's x86-64 C compiler, ${CC:-cc}; left out with a
# note when there is none), so that COMPACT's predicted codec is compared too.
# Programs of OTHER_BUILD are started through the emulator recorded in its
# CMakeCache.txt (CMAKE_CROSSCOMPILING_EMULATOR), or through LUM_XE_EMULATOR
# when that is set (set it empty to start them directly).
# LUM_XE_OPTIONS, a list of option sets separated by "|", replaces the default
# list of option sets ("" is quick mode). LUM_XE_KEEP=1 keeps the work directory.
# A coding that lumdelta reports as not available is counted as skipped.
set -euo pipefail

if [[ $# -ne 2 ]]; then
  echo "usage: $0 NATIVE_BUILD OTHER_BUILD" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
native=$(cd "$1" && pwd)
other=$(cd "$2" && pwd)

if ! grep -qs 'add_executable(lumdelta\b' "$src/programs/CMakeLists.txt"; then
  echo "crossendian: skipped: programs/ does not build lumdelta yet"
  exit 0
fi
for prog in "$native/programs/lumdelta" "$native/programs/lumfix" "$other/programs/lumdelta" "$other/programs/lumfix"; do
  if [[ ! -x $prog ]]; then
    echo "crossendian: $prog is missing; build the lumdelta and lumfix targets first" >&2
    exit 1
  fi
done

if [[ -n ${LUM_XE_EMULATOR+set} ]]; then
  read -r -a emulator <<<"$LUM_XE_EMULATOR"
else
  IFS=';' read -r -a emulator <<<"$(sed -n 's/^CMAKE_CROSSCOMPILING_EMULATOR:[A-Z]*=//p' "$other/CMakeCache.txt" 2>/dev/null)"
fi

if [[ -n ${LUM_XE_OPTIONS+set} ]]; then
  IFS='|' read -r -a optionsets <<<"$LUM_XE_OPTIONS"
else
  optionsets=("" "MODE 1" "MODE 2" "MODE 3" "MODE 4" "AUTO" "AUTO DEEP" "MODE 1 VARY 5" "MODE 3 VARY -3" "MODE 4 VARY 20"
    "COMPACT" "COMPACT DEEP")
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/lumxe.XXXXXX")
cleanup() {
  if [[ ${LUM_XE_KEEP:-0} == 1 || ${failed:-0} -gt 0 ]]; then
    echo "crossendian: work directory kept: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

"${CXX:-c++}" -std=c++17 -O2 -Wall -Wextra -o "$work/gen_cases" "$here/gen_cases.cpp"
"$work/gen_cases" "$work/cases"

# Executable cases, laid out as gen_cases lays out its own: a program and a
# shared object, each old as it is and new with a function inserted, and two
# old builds of the program for one new one (the second entry continues the
# first's streams).
cc=${CC:-cc}
if [[ $("$cc" -dumpmachine 2>/dev/null) == x86_64* ]]; then
  elf=$work/elf
  mkdir -p "$elf"
  build() {
    local out=$1
    shift
    "$cc" -O2 -s "$@" -o "$elf/$out" "$here/elfsample.c"
  }
  build program-1
  build program-2 -DSECOND
  build program-1s -Os
  build library-1 -shared -fPIC
  build library-2 -shared -fPIC -DSECOND
  mkdir "$work/cases/elf-program" "$work/cases/elf-library" "$work/cases/elf-two-to-one"
  cp "$elf/program-1" "$work/cases/elf-program/old"
  cp "$elf/program-2" "$work/cases/elf-program/new"
  echo "old new" >"$work/cases/elf-program/pairs"
  cp "$elf/library-1" "$work/cases/elf-library/old"
  cp "$elf/library-2" "$work/cases/elf-library/new"
  echo "old new" >"$work/cases/elf-library/pairs"
  cp "$elf/program-1" "$work/cases/elf-two-to-one/a"
  cp "$elf/program-1s" "$work/cases/elf-two-to-one/b"
  cp "$elf/program-2" "$work/cases/elf-two-to-one/t"
  printf 'a t\nb t\n' >"$work/cases/elf-two-to-one/pairs"
else
  echo "crossendian: executable cases left out: $cc is no x86-64 C compiler"
fi
ncases=$(find "$work/cases" -mindepth 1 -maxdepth 1 -type d | wc -l)

# run_in DIR PROGRAM ARGS...: runs a program in DIR, standard output to DIR/out,
# and echoes its exit status. Its input is empty, so it cannot eat the list of
# runs that the calling loop reads.
run_in() {
  local dir=$1
  shift
  local rc=0
  (cd "$dir" && "$@" </dev/null >out 2>&1) || rc=$?
  echo "$rc"
}

passed=0 failed=0 skipped=0
fail() {
  echo "FAIL $1"
  failed=$((failed + 1))
}

start=$SECONDS
for opts in "${optionsets[@]}"; do
  label=${opts:-quick}
  label=${label// /_}
  # shellcheck disable=SC2206  # the option set is split into words on purpose
  optwords=($opts)
  unavailable=""
  for casedir in "$work"/cases/*/; do
    case=$(basename "$casedir")
    n="$work/run/$label/$case/native" o="$work/run/$label/$case/other"
    mkdir -p "$n" "$o"
    cp "$casedir"/* "$n"
    cp "$casedir"/* "$o"
    ok=1
    while read -r old new; do
      rn=$(run_in "$n" "$native/programs/lumdelta" "$old" "$new" p "${optwords[@]}")
      ro=$(run_in "$o" "${emulator[@]}" "$other/programs/lumdelta" "$old" "$new" p "${optwords[@]}")
      if [[ $rn == 5 && $ro == 5 ]] && grep -q "not available" "$n/out" && cmp -s "$n/out" "$o/out"; then
        unavailable=$(head -1 "$n/out")
        break
      fi
      if [[ $rn != "$ro" ]]; then
        fail "$label $case ($old -> $new): exit status $rn native, $ro other"
        ok=0
        break
      fi
      if [[ $rn != 0 ]]; then
        fail "$label $case ($old -> $new): lumdelta ended with status $rn: $(tail -c 300 "$n/out")"
        ok=0
        break
      fi
      if ! cmp -s "$n/p" "$o/p"; then
        fail "$label $case ($old -> $new): patch files differ: $(cmp "$n/p" "$o/p" 2>&1 | head -1)"
        ok=0
        break
      fi
      if ! cmp -s "$n/out" "$o/out"; then
        fail "$label $case ($old -> $new): output differs: $(cmp "$n/out" "$o/out" 2>&1 | head -1)"
        ok=0
        break
      fi
    done <"$casedir/pairs"
    if [[ -n $unavailable ]]; then
      rm -rf "$work/run/$label"
      break
    fi
    if [[ $ok == 1 ]]; then
      # Each build's lumfix applies the other build's patch file to every old file.
      while read -r old new; do
        rn=$(run_in "$n" "${emulator[@]}" "$other/programs/lumfix" "$old" p rebuilt QUIET)
        ro=$(run_in "$o" "$native/programs/lumfix" "$old" p rebuilt QUIET)
        if [[ $rn != 0 ]] || ! cmp -s "$n/rebuilt" "$n/$new"; then
          fail "$label $case: the other build's lumfix does not rebuild $new from $old with the native patch file (status $rn): $(tail -c 300 "$n/out")"
          ok=0
        fi
        if [[ $ro != 0 ]] || ! cmp -s "$o/rebuilt" "$o/$new"; then
          fail "$label $case: the native lumfix does not rebuild $new from $old with the other build's patch file (status $ro): $(tail -c 300 "$o/out")"
          ok=0
        fi
      done <"$casedir/pairs"
    fi
    if [[ $ok == 1 ]]; then
      passed=$((passed + 1))
      rm -rf "$work/run/$label/$case"
    fi
  done
  if [[ -n $unavailable ]]; then
    echo "crossendian: $label skipped: $unavailable"
    skipped=$((skipped + ncases))
  else
    echo "crossendian: $label done ($((SECONDS - start)) s so far)"
  fi
done

echo "crossendian: $passed passed, $failed failed, $skipped skipped"
[[ $failed == 0 ]]
