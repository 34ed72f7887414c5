#!/usr/bin/env bash
# The long crash-and-outage soak of the recognition road: the real agent, camera simulator, monitoring
# stand-in and s3rver; feedbacks while the service is down and the agent is killed again and again,
# then the drain. Prints the figures. Usage: scripts/soak.sh [feedbacks, default 10000] [kills, default 20]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
feedbacks=${1:-10000}
kills=${2:-20}

if [ ! -d "$root/tests/peers/node_modules" ]; then
  (cd "$root/tests/peers" && npm ci --no-audit --no-fund --loglevel=error)
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DSIGHTRA_SEED_CAMERA_ADDRESS=127.0.0.1 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j"$("$root/scripts/jobs.sh")" --target e2e_tests sightra-agent sightra-camera-sim >/dev/null

run=("$build/tests/e2e_tests" --gtest_filter='RecognitionSoak.*')
# The agent's port is fixed: as root, a network namespace of the run's own keeps another agent on this
# machine from answering in its place. It holds only its loopback and goes with the run.
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && command -v ip >/dev/null; then
  run=(unshare --net sh -c 'ip link set lo up && exec "$@"' sh "${run[@]}")
fi
SIGHTRA_SOAK_FEEDBACKS=$feedbacks SIGHTRA_SOAK_KILLS=$kills "${run[@]}" |
  grep --line-buffered -E '^soak:|^\[  (PASSED|FAILED)|Failure|Expected|Which is|Actual'
