#!/usr/bin/env bash
# Refuses a job handed to the compute or blocking pool that captures by reference anywhere under
# src/: the job outlives a cancelled task's frame (see pool-captures.py). The check first proves
# on planted jobs that it refuses them.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../env.sh"
python3 "$root/scripts/checks/pool-captures.py" --self-test
python3 "$root/scripts/checks/pool-captures.py" "$root/src"
echo "pool-captures: no pool job captures by reference"
