#!/usr/bin/env bash
# Feedback recording rate of the agent's database settings (before: rollback journal; after: write-ahead
# log with synchronous=FULL) against plain SQLite on the same disk, in the same run. Prints ratios.
# Usage: scripts/bench/feedback_rate.sh [feedbacks per run, default 300]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
count=${1:-300}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DSIGHTRA_SEED_CAMERA_ADDRESS=127.0.0.1 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j2 --target feedback_rate_bench >/dev/null

# On the build's disk, not a memory file system: the point is what a sync costs.
scratch=$(mktemp -d "$build/feedback-rate-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
"$build/tests/feedback_rate_bench" --dir "$scratch" --count "$count"
