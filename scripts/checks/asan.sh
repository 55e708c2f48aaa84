#!/usr/bin/env bash
# Builds the whole tree with GCC under AddressSanitizer and UndefinedBehaviorSanitizer in a build
# folder of its own and runs every test there. GCC is the compiler that miscompiles some coroutine
# temporaries (task.hpp), and a double destruction only shows as a crash when a sanitizer looks.
# Any report fails the test that raised it; the leak checker stays on.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../env.sh"
asan_dir="$root/build-asan"
# -O1: instrumented translation units compile in about two thirds of the time they take at -O2.
# -g1 (line tables and function names) is enough for the reports' stack traces and keeps the build
# folder a fraction of the size full debug information makes it (about 9 GB).
CC=gcc CXX=g++ cmake -S "$root" -B "$asan_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DTOVANA_SANITIZE=address,undefined -DTOVANA_BUILD_BENCH=OFF \
  -DTOVANA_DEPS_DIR="$TOVANA_DEPS_DIR" >/dev/null
cmake --build "$asan_dir" -j "$jobs"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_init_order=1 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1 ${UBSAN_OPTIONS:-}"
# ONNX Runtime keeps allocations of its own alive at exit; only leaks made inside it are passed over.
export LSAN_OPTIONS="suppressions=$root/scripts/checks/asan-leaks.supp:print_suppressions=0 ${LSAN_OPTIONS:-}"
if ! ctest --test-dir "$asan_dir" -j "$jobs" --output-on-failure > "$asan_dir/ctest.log" 2>&1; then
  cat "$asan_dir/ctest.log"
  echo "asan: tests failed" >&2
  exit 1
fi
echo "asan: $(grep -E 'tests passed' "$asan_dir/ctest.log")"
