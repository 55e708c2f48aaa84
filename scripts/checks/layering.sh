#!/usr/bin/env bash
# Holds every include under src/ and bench/ to the arrows allowed between modules and between the
# folders of pipeline, app and renderer, and refuses a cycle between folders: an include that
# points up the layers (a unit of the run engine reaching into a stage) fails here, with its file
# and line, before it becomes a knot that no later change can untie. The check first proves
# itself on planted faults.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../env.sh"
python3 "$root/scripts/checks/layering.py" --self-test
python3 "$root/scripts/checks/layering.py" "$root"
echo "layering: every include follows the allowed arrows"
