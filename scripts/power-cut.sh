#!/usr/bin/env bash
# The power-cut soak: the agent's whole data folder on sightra-power-cut-fs (tools/power-cut-fs), four
# point-of-sale clients, the monitoring stand-in refusing and then accepting, and the power cut at
# random moments (the agent killed and everything not synced forgotten at the same instant). Prints
# the figures: cuts, acknowledged, delivered, lost, without picture, integrity failures.
# Root and /dev/fuse only. Usage: scripts/power-cut.sh [cuts, default 20]
# SIGHTRA_POWER_CUT_AGENT=<binary> runs another build of the agent under the same load;
# SIGHTRA_POWER_CUT_SEED=<n> repeats a run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cuts=${1:-20}

if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/fuse ]; then
  echo "power-cut: needs root and /dev/fuse" >&2
  exit 2
fi
if [ ! -d "$root/tests/peers/node_modules" ]; then
  (cd "$root/tests/peers" && npm ci --no-audit --no-fund --loglevel=error)
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DSIGHTRA_SEED_CAMERA_ADDRESS=127.0.0.1 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j"$("$root/scripts/jobs.sh")" \
  --target e2e_tests sightra-agent sightra-camera-sim sightra-power-cut-fs >/dev/null

# The agent's port is fixed: a network namespace of the run's own holds only its loopback.
SIGHTRA_POWER_CUTS=$cuts "$root/scripts/private-network.sh" "$build/tests/e2e_tests" \
  --gtest_filter='PowerCutSoak.*' |
  grep --line-buffered -E '^power-cut:|^\[  (PASSED|FAILED|SKIPPED)|Failure|Expected|Which is|Actual|first'
