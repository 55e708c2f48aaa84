# Shared settings of the build scripts; sourced, not run.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${TOVANA_BUILD_DIR:-$root/build}
export TOVANA_DEPS_DIR=${TOVANA_DEPS_DIR:-$HOME/.cache/tovana-deps}
# Let clones in other folders share the compiler cache.
export CCACHE_NOHASHDIR=1
export CCACHE_BASEDIR=$root
# How many compile jobs and tests run at once: TOVANA_JOBS caps it (the default is every core).
jobs=${TOVANA_JOBS:-$(nproc 2>/dev/null || echo 2)}
configure() {
  # The deps folder is passed each time: the CMake cache would otherwise keep the first one.
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTOVANA_DEPS_DIR="$TOVANA_DEPS_DIR" "$@" >/dev/null
}
# Installs Debian's npm for the setup steps that fetch from the npm registry, only when the command
# is missing: a Node.js from elsewhere often bundles npm and conflicts with Debian's package.
ensure_npm() {
  command -v npm >/dev/null && return 0
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends npm
}
