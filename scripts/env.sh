# Shared settings of the build scripts; sourced, not run.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${TOVANA_BUILD_DIR:-$root/build}
export TOVANA_DEPS_DIR=${TOVANA_DEPS_DIR:-$HOME/.cache/tovana-deps}
# Let clones in other folders share the compiler cache.
export CCACHE_NOHASHDIR=1
export CCACHE_BASEDIR=$root
jobs=$(nproc 2>/dev/null || echo 2)
configure() {
  # The deps folder is passed each time: the CMake cache would otherwise keep the first one.
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTOVANA_DEPS_DIR="$TOVANA_DEPS_DIR" "$@" >/dev/null
}
