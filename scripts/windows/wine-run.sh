#!/usr/bin/env bash
# Runs a Windows program under Wine: wine-run.sh PREFIX_BASE PROGRAM [ARGS...]. CMake uses it as the
# emulator of a Windows build, so ctest runs the test binaries through it. A test process points the
# user's shell folders (per-user registry, one per Wine prefix) at its scratch home, so each running
# test takes a prefix of its own: PREFIX_BASE-1 to PREFIX_BASE-N, N from SIGHTRA_WINE_SLOTS (2), as
# many as ctest runs at once. run-tests.sh prepares them and keeps their Wine servers up.
set -euo pipefail
base=$1
shift
slots=${SIGHTRA_WINE_SLOTS:-2}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
busy=75  # flock's answer when the slot is taken
# A program's output goes through files: a Wine service the program happens to start (the desktop,
# the service host) outlives it and would keep a pipe of ctest open.
output=$(mktemp -d)
trap 'rm -rf "$output"' EXIT
while :; do
  for slot in $(seq 1 "$slots"); do
    code=0
    # -o: the lock stays with flock, never with a process Wine starts and keeps.
    WINEPREFIX="$base-$slot" flock -n -o -E $busy "$base-$slot.lock" /usr/lib/wine/wine64 "$@" \
      <"/dev/null" >"$output/out" 2>"$output/err" || code=$?
    if [ "$code" != $busy ]; then
      cat "$output/out"
      cat "$output/err" >&2
      exit "$code"
    fi
  done
  sleep 0.1
done
