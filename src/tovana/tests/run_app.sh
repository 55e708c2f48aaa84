#!/usr/bin/env bash
# Starts the application without a display in an empty home folder under WORK, and checks that it
# prints the address to open, that a second launch ends with 0 and brings the first forward (which,
# without a display, prints the address again), and that SIGTERM ends it with 0.
#   run_app.sh <tovana executable> <work folder>
set -u
exe=$1
work=$2
rm -rf "$work"
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
unset DISPLAY WAYLAND_DISPLAY XDG_STATE_HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_DOCUMENTS_DIR
# The font-set refresh finds no service, and the start goes on with the set it has.
export TOVANA_API_URL=http://127.0.0.1:9

fail() { echo "FAIL: $*"; cat "$work/out" 2>/dev/null; kill "$pid" 2>/dev/null; exit 1; }

"$exe" >"$work/out" 2>"$work/err" &
pid=$!

lines() { grep -c '^Open http://127\.0\.0\.1:[0-9]*/?token=[0-9a-f]\{64\} in a browser to use Tovana\.$' "$work/out"; }
wait_for_lines() {
  for _ in $(seq 1 200); do
    [ "$(lines)" -ge "$1" ] && return 0
    kill -0 "$pid" 2>/dev/null || fail "the application ended early: $(cat "$work/err")"
    sleep 0.05
  done
  return 1
}

wait_for_lines 1 || fail "no address printed"
[ -d "$work/home/Documents/Tovana" ] || fail "no library folder"

"$exe" >"$work/second-out" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "the second launch ended with $status: $(cat "$work/second-out")"
wait_for_lines 2 || fail "the second launch did not bring the first forward"

kill -TERM "$pid"
wait "$pid"
status=$?
[ "$status" -eq 0 ] || fail "SIGTERM ended the application with $status: $(cat "$work/err")"
echo "ok"
