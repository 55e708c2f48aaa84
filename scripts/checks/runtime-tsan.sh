#!/usr/bin/env bash
# Builds the runtime's tests with ThreadSanitizer in a build folder of their own and runs them.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../env.sh"
tsan_dir="$root/build-tsan"
cmake -S "$root" -B "$tsan_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOVANA_SANITIZE=thread -DTOVANA_BUILD_BENCH=OFF >/dev/null
cmake --build "$tsan_dir" -j "$jobs" --target tovana_runtime_tests
# halt_on_error makes a reported race fail the test that raised it.
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
  ctest --test-dir "$tsan_dir" -L runtime -j "$jobs" --output-on-failure
