#!/usr/bin/env bash
# Compiles every unit of the tree (sources, tests and benchmarks) with clang 14 in a build folder
# of its own, and builds and runs the runtime's tests with it.
# A second compiler's diagnostics catch code that only one of the two accepts. Nothing is
# optimised (the diagnostics come from the front end) and nothing is linked but the runtime's
# tests, so the check costs far less than an optimised build running every test. The runtime's
# tests run because coroutine code is where the two compilers part ways (GCC 12 destroys some
# temporaries of co_await statements twice: task.hpp), and the runtime holds that machinery. Test
# files are compiled one to a unit here, so that each still has to include what it uses.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../env.sh"
clang_dir="$root/build-clang"
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$clang_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG=-O0 -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DTOVANA_TEST_BATCHES=OFF \
  -DTOVANA_DEPS_DIR="$TOVANA_DEPS_DIR" >/dev/null
mapfile -t objects < <(ninja -C "$clang_dir" -t targets all \
  | sed -n -E 's/^([^:]+\.o): [A-Z]+_COMPILER.*/\1/p')
if [ ${#objects[@]} -eq 0 ]; then
  echo "clang: no compile steps found in $clang_dir" >&2
  exit 1
fi
ninja -C "$clang_dir" -j "$jobs" "${objects[@]}" tovana_runtime_tests
if ! ctest --test-dir "$clang_dir" -L runtime -j "$jobs" --output-on-failure > "$clang_dir/ctest.log" 2>&1; then
  cat "$clang_dir/ctest.log"
  echo "clang: runtime tests failed" >&2
  exit 1
fi
echo "clang: ${#objects[@]} units compiled; runtime $(grep -E 'tests passed' "$clang_dir/ctest.log")"
