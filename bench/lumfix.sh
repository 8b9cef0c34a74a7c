#!/usr/bin/env bash
# Times lumfix against cp of the same new file, on a patch of long blocks and on
# one of about a million short blocks. Usage: bench/lumfix.sh [BUILD_DIR] [MB]
# Needs hyperfine (apt-get install hyperfine); falls back to /usr/bin/time -v.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
mb=${2:-200}
work=$(mktemp -d "${TMPDIR:-/tmp}/lumfix-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target lumfix lumbench-gen >/dev/null
lumfix=$build/programs/lumfix

for mix in long short; do
  mkdir -p "$work/$mix"
  "$build/bench/lumbench-gen" "$mix" "$work/$mix" "$mb"
  (cd "$work/$mix" && "$lumfix" old patch out QUIET && cmp out new)
  if command -v hyperfine >/dev/null; then
    hyperfine --warmup 1 --runs 7 -N \
      -n "lumfix ($mix blocks)" "$lumfix $work/$mix/old $work/$mix/patch $work/$mix/out QUIET" \
      -n "cp" "cp $work/$mix/new $work/$mix/copy"
  else
    for run in 1 2 3; do
      /usr/bin/time -f "lumfix $mix: %e s, %M KB" "$lumfix" "$work/$mix/old" "$work/$mix/patch" "$work/$mix/out" QUIET
      /usr/bin/time -f "cp: %e s, %M KB" cp "$work/$mix/new" "$work/$mix/copy"
    done
  fi
  rm -rf "${work:?}/$mix"
done
