#!/usr/bin/env bash
# Refuses TRY( and CO_TRY( inside a braced initialiser or a function-call argument list anywhere
# under src/: a return from there leaks what was already built (see try-placement.py).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../env.sh"
python3 "$root/scripts/checks/try-placement.py" "$root/src"
echo "try-placement: no TRY inside an initialiser or an argument list"
