#!/usr/bin/env bash
# Builds the whole tree with clang 14 in a build folder of its own and runs every test there too.
# A second compiler catches code that only one of them accepts, and coroutine code that one of
# them miscompiles (GCC 12 destroys some temporaries of co_await statements twice).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../env.sh"
clang_dir="$root/build-clang"
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$clang_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTOVANA_BUILD_BENCH=OFF >/dev/null
cmake --build "$clang_dir" -j "$jobs"
if ! ctest --test-dir "$clang_dir" -j "$jobs" --output-on-failure > "$clang_dir/ctest.log" 2>&1; then
  cat "$clang_dir/ctest.log"
  echo "clang: tests failed" >&2
  exit 1
fi
echo "clang: $(grep -E 'tests passed' "$clang_dir/ctest.log")"
