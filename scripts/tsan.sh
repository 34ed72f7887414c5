#!/usr/bin/env bash
# Builds build-tsan/ with ThreadSanitizer and runs every suite there, the real binaries of the
# end-to-end tests included. Each process writes its reports to a file of its own, so a report of a
# child process is not lost; any report fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(scripts/jobs.sh)

cmake -S . -B build-tsan -G Ninja -DSIGHTRA_SEED_CAMERA_ADDRESS=127.0.0.1 -DCMAKE_BUILD_TYPE=Debug -DSIGHTRA_TSAN=ON >/dev/null
cmake --build build-tsan -j"$jobs"

status=0
rm -f build-tsan/tsan-report.*
(
  export TSAN_OPTIONS="suppressions=$root/tests/tsan_suppressions.txt:second_deadlock_stack=1:log_path=$root/build-tsan/tsan-report"
  cd build-tsan && ctest --output-on-failure -j"$jobs"
) || status=1
if compgen -G "build-tsan/tsan-report.*" >/dev/null; then
  echo "ThreadSanitizer reports:"
  cat build-tsan/tsan-report.*
  status=1
fi
exit $status
