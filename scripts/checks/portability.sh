#!/usr/bin/env bash
# Compiles the sources of the modules that the web canvas shares (not their tests) with clang 14
# and with emscripten, so that they keep to what both compilers and emscripten's libc++ 13 offer.
#   portability.sh [module ...]   folders under src/ (default: base rasterizer, the code the web canvas shares)
# Objects go under the build folder; nothing is linked.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../env.sh"

modules=("$@")
if [ ${#modules[@]} -eq 0 ]; then modules=(base rasterizer); fi

compilers=(clang++-14 em++)
for compiler in "${compilers[@]}"; do
  if ! command -v "$compiler" >/dev/null; then
    echo "portability: $compiler is missing (scripts/setup installs it)" >&2
    exit 1
  fi
done
# Debian's emscripten finds acorn only through NODE_PATH. Its system headers and libraries come
# prebuilt in the package's own frozen cache, so compiling needs no warm-up.
export NODE_PATH=/usr/share/nodejs

out=$build_dir/portability
rm -rf "$out"
# fmt and tl::expected from Debian through a folder of their own: all of /usr/include on the
# search path would put glibc's headers in front of emscripten's libc.
mkdir -p "$out/include"
ln -s /usr/include/fmt "$out/include/fmt"
ln -s /usr/include/tl "$out/include/tl"
flags=(-std=c++20 -Wall -Wextra -Wpedantic -Werror -DFMT_HEADER_ONLY
       -I"$root/src" -isystem "$out/include")

sources=()
for module in "${modules[@]}"; do
  if [ ! -d "$root/src/$module" ]; then
    echo "portability: there is no module src/$module" >&2
    exit 1
  fi
  mapfile -t found < <(cd "$root/src" && find "$module" -name '*.cpp' -not -path '*/tests/*' | sort)
  if [ ${#found[@]} -eq 0 ]; then
    echo "portability: src/$module has no sources" >&2
    exit 1
  fi
  sources+=("${found[@]}")
done

compile() {
  local compiler=$1 source=$2
  local obj=$out/$compiler/${source%.cpp}.o
  mkdir -p "$(dirname "$obj")"
  if ! "$compiler" "${flags[@]}" -c "$root/src/$source" -o "$obj" >"$obj.log" 2>&1; then
    touch "$obj.failed"
  fi
}

start=$SECONDS
running=0
for compiler in "${compilers[@]}"; do
  for source in "${sources[@]}"; do
    compile "$compiler" "$source" &
    running=$((running + 1))
    if [ $running -ge "$jobs" ]; then
      wait -n || true
      running=$((running - 1))
    fi
  done
done
wait

failed=0
for compiler in "${compilers[@]}"; do
  for source in "${sources[@]}"; do
    obj=$out/$compiler/${source%.cpp}.o
    if [ -e "$obj.failed" ] || [ ! -e "$obj" ]; then
      echo "portability: src/$source does not compile with $compiler:" >&2
      cat "$obj.log" >&2 2>/dev/null || true
      failed=$((failed + 1))
    fi
  done
done
if [ $failed -gt 0 ]; then
  echo "portability: FAILED, $failed of $((${#sources[@]} * ${#compilers[@]})) compilations" >&2
  exit 1
fi
echo "portability: ${modules[*]}: ${#sources[@]} sources compile with ${compilers[*]}" \
  "($((SECONDS - start)) s)"
