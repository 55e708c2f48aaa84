#!/usr/bin/env bash
# The Node.js packages of the interface host's browser test: playwright-core, which drives Debian's
# chromium (never a browser of its own: its install scripts are not run), and the TypeScript
# compiler, which turns web/src/transport.ts into the script the test loads. Installed under
# "$TOVANA_DEPS_DIR/node", never in the tree.
#   check    exit 0 when these exact versions are in place
#   install  install them with npm, checked against the registry's sha512
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../env.sh"
dest=$TOVANA_DEPS_DIR/node

# name, version, the registry's sha512 of the tarball
packages=(
  "playwright-core 1.66.0 sha512-VjAtmvoI0E5oNYeas7l4sVNybr2Q0fW67YLQGdXQgYvG4YV2DivtSDRaKnVuJuRYhqE6lBs/Mbq7B0FELupSjA=="
  "typescript 5.9.3 sha512-jl1vZzPDinLr9eUt3J/t7V6FgNEw9QjvBPdysz9KfQDD41fQrC2Y4vKQdiaUpFT4bXlb1RHhLpp8wtm6M5TgSw=="
)

installed_version() {  # name
  node -e 'try { process.stdout.write(require(process.argv[1]).version) } catch (e) {}' \
    "$dest/node_modules/$1/package.json" 2>/dev/null
}

check() {
  command -v node >/dev/null || return 1
  local entry name version
  for entry in "${packages[@]}"; do
    read -r name version _ <<<"$entry"
    [ "$(installed_version "$name")" = "$version" ] || return 1
  done
}

install() {
  ensure_npm
  mkdir -p "$dest"
  local deps="" entry name version integrity
  for entry in "${packages[@]}"; do
    read -r name version _ <<<"$entry"
    deps+="${deps:+,}\"$name\": \"$version\""
  done
  echo "{\"name\": \"tovana-browser-test\", \"private\": true, \"dependencies\": {$deps}}" \
    >"$dest/package.json"
  (cd "$dest" && npm install --ignore-scripts --no-audit --no-fund --no-update-notifier \
    --loglevel=error >/dev/null)
  # npm checks each tarball against the integrity it records; the recorded one must be ours.
  for entry in "${packages[@]}"; do
    read -r name version integrity <<<"$entry"
    local got
    got=$(node -e 'const l = require(process.argv[1]); process.stdout.write(
      (l.packages["node_modules/" + process.argv[2]] || {}).integrity || "")' \
      "$dest/package-lock.json" "$name")
    if [ "$got" != "$integrity" ]; then
      echo "browser-test: $name@$version does not have the expected sha512; refusing it" >&2
      rm -rf "$dest/node_modules/$name"
      exit 1
    fi
  done
  echo "browser-test: installed into $dest"
}

case "${1:-}" in
  check) check ;;
  install) install ;;
  *) echo "usage: $0 check|install" >&2; exit 2 ;;
esac
