#!/usr/bin/env bash
# Builds both programs and runs the main job on the bundled example: makes a
# patch from tool-1.0.bin to tool-1.1.bin with lumdelta (AUTO DEEP), applies
# it with lumfix, and checks that the rebuilt file equals tool-1.1.bin.
#
# It builds only what it runs: the two programs, configured without the tests,
# so it needs no test framework. Its build directory (BUILD_DIR, else
# build-demo) is its own, so that its settings never reach the build that runs
# the tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-demo}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLUM_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target lumdelta lumfix >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/lumdemo.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$root/examples/tool-1.0.bin" "$root/examples/tool-1.1.bin" "$work/"
cd "$work"

echo "== lumdelta tool-1.0.bin tool-1.1.bin tool.pch AUTO DEEP"
"$build/programs/lumdelta" tool-1.0.bin tool-1.1.bin tool.pch AUTO DEEP
echo
echo "== lumfix tool-1.0.bin tool.pch rebuilt.bin"
"$build/programs/lumfix" tool-1.0.bin tool.pch rebuilt.bin
echo
cmp rebuilt.bin tool-1.1.bin
echo "tool-1.1.bin: $(stat -c %s tool-1.1.bin) bytes, patch: $(stat -c %s tool.pch) bytes; rebuilt file is identical."
