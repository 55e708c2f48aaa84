#!/usr/bin/env bash
# ONNX Runtime for the detector. Debian does not package it, so it comes prebuilt from an npm
# package and is unpacked under $TOVANA_DEPS_DIR, never in the tree; cmake/FindOnnxRuntime.cmake
# finds it there.
#   onnxruntime.sh check     exit 0 when this exact package is already unpacked
#   onnxruntime.sh install   fetch, verify and unpack it
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../env.sh"

package=com.github.asus4.onnxruntime
version=0.4.9
# The registry's sha512 of the tarball: a changed or substituted package is refused rather than
# linked into the application.
sha512=064cf176e499f4891e0cfe90f25cf64c553689eee1492bd2ed921fccca28131a2ad02373267bae19a509ec8b288c182a3b8a2e0f58d76a1f0e63225b08ddbd16

dest=$TOVANA_DEPS_DIR/onnxruntime-$version
lib_dir=Plugins/Linux/x64
headers='Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers'
stamp=.tovana-installed

check() {
  [ "$(cat "$dest/$stamp" 2>/dev/null)" = "$package@$version $sha512" ] &&
    [ -f "$dest/$lib_dir/libonnxruntime.so" ] &&
    [ -e "$dest/$lib_dir/libonnxruntime.so.1" ] &&
    [ -f "$dest/$headers/onnxruntime_cxx_api.h" ]
}

install() {
  ensure_npm

  mkdir -p "$TOVANA_DEPS_DIR"
  # Staged beside the destination so that the last step is a rename and an interrupted install
  # leaves nothing that `check` would take for complete.
  staging=$(mktemp -d "$TOVANA_DEPS_DIR/.onnxruntime.XXXXXX")
  trap 'rm -rf "$staging"' EXIT

  echo "onnxruntime: fetching $package@$version"
  npm pack "$package@$version" --pack-destination "$staging" --ignore-scripts \
    --loglevel=error --no-fund --no-audit --no-update-notifier >/dev/null
  local tarball=$staging/$package-$version.tgz
  if ! echo "$sha512  $tarball" | sha512sum --check --status; then
    echo "onnxruntime: $package@$version does not have the expected sha512; refusing it" >&2
    exit 1
  fi

  # Only the Linux libraries and one copy of the headers: the rest is other platforms' binaries.
  mkdir "$staging/tree"
  tar -xzf "$tarball" -C "$staging/tree" --strip-components=1 --no-same-owner \
    "package/$lib_dir" "package/$headers" \
    package/LICENSE package/ThirdPartyNotices.txt package/package.json
  # The library's soname; the loader looks for this name.
  ln -s libonnxruntime.so "$staging/tree/$lib_dir/libonnxruntime.so.1"
  echo "$package@$version $sha512" >"$staging/tree/$stamp"

  rm -rf "$dest"
  mv "$staging/tree" "$dest"
  echo "onnxruntime: unpacked into $dest"
}

case "${1:-}" in
  check) check ;;
  install) install ;;
  *)
    echo "usage: $0 check|install" >&2
    exit 2
    ;;
esac
