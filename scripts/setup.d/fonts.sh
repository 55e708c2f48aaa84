#!/usr/bin/env bash
# The lettering faces compiled into the program. They come from registry packages and are unpacked
# under "$TOVANA_DEPS_DIR/fonts" (never into the tree); the build embeds them from there.
#   check    exit 0 when every face is in place with the expected digest
#   install  fetch the npm packages, copy the faces out under the names the build expects
# Comic Neue and Playpen Sans come from npm; the Chinese faces from Debian's fonts-noto-cjk, whose
# Noto Sans CJK collection is the same design as Source Han Sans (listed in packages/renderer.txt).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../env.sh"
dest=$TOVANA_DEPS_DIR/fonts

# destination name, npm package@version, path inside the package, sha256
npm_faces=(
  "ComicNeue-Regular.ttf @expo-google-fonts/comic-neue@0.4.1 400Regular/ComicNeue_400Regular.ttf 63690a24f0ded1a87858c22a4abe69f07765661d3b0ac7284f90235c5dbd9539"
  "ComicNeue-Bold.ttf @expo-google-fonts/comic-neue@0.4.1 700Bold/ComicNeue_700Bold.ttf c802d1294419c5584ab09cd1b9a674d16e94aa5ddc8b29705ccbf36ccede714e"
  "ComicNeue-Italic.ttf @expo-google-fonts/comic-neue@0.4.1 400Regular_Italic/ComicNeue_400Regular_Italic.ttf f6a1085093bde5de16ff90dcb97914657114a11d8f4bf1a93fef165f168209f9"
  "ComicNeue-BoldItalic.ttf @expo-google-fonts/comic-neue@0.4.1 700Bold_Italic/ComicNeue_700Bold_Italic.ttf e417e970509955fe256bf38e84da7e773d32495cdc189bf7e37476a9acf8a458"
  "PlaypenSans-Regular.ttf @expo-google-fonts/playpen-sans@0.4.1 400Regular/PlaypenSans_400Regular.ttf 65fdaad5a3aee5ee4d0835957fdb4e0b6941890f198143c9a4ec36040026b44f"
)
# destination name, file of a Debian package, sha256
deb_faces=(
  "NotoSansCJK-Bold.ttc /usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc faa5f3656a78b2e2d450d27fe8382c778bc2b6bb5ea29c986664a6a435056ceb"
)

has() {  # name sha256
  [ -f "$dest/$1" ] && [ "$(sha256sum "$dest/$1" | cut -d' ' -f1)" = "$2" ]
}

check() {
  local entry
  for entry in "${npm_faces[@]}"; do
    read -r name _ _ sum <<<"$entry"
    has "$name" "$sum" || return 1
  done
  for entry in "${deb_faces[@]}"; do
    read -r name _ sum <<<"$entry"
    has "$name" "$sum" || return 1
  done
}

install() {
  ensure_npm
  mkdir -p "$dest"
  local work entry name pkg path sum
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  for entry in "${npm_faces[@]}"; do
    read -r name pkg path sum <<<"$entry"
    if has "$name" "$sum"; then continue; fi
    local unpacked="$work/${pkg//[@\/]/_}"
    if [ ! -d "$unpacked" ]; then
      mkdir -p "$unpacked"
      (cd "$work" && npm pack --silent "$pkg" >"$unpacked.name")
      tar xzf "$work/$(cat "$unpacked.name")" -C "$unpacked"
    fi
    install_checked "$unpacked/package/$path" "$name" "$sum"
  done
  for entry in "${deb_faces[@]}"; do
    read -r name path sum <<<"$entry"
    if has "$name" "$sum"; then continue; fi
    install_checked "$path" "$name" "$sum"
  done
}

install_checked() {  # source name sha256
  local got
  got=$(sha256sum "$1" | cut -d' ' -f1)
  if [ "$got" != "$3" ]; then
    echo "fonts: $1 has digest $got, expected $3" >&2
    exit 1
  fi
  cp "$1" "$dest/$2.partial"
  mv "$dest/$2.partial" "$dest/$2"
}

case "${1:-}" in
  check) check ;;
  install) install ;;
  *) echo "usage: $0 check|install" >&2; exit 2 ;;
esac
