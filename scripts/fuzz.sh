#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz/ and runs each for the given seconds (default 60).
# New inputs collect in build-fuzz/corpus/<target>/ beside the seeds in tests/fuzz/corpus/<target>/;
# a crash leaves its input in build-fuzz/artifacts/ and makes the script fail. SIGHTRA_FUZZ_BUILD
# names another build folder; one already configured with -DSIGHTRA_FUZZ=ON (the sanitizer build
# of scripts/test.sh) is used as it is.
# Usage: scripts/fuzz.sh [seconds per target] [target ...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-60}
shift || true
build=${SIGHTRA_FUZZ_BUILD:-$root/build-fuzz}

if ! grep -qs '^SIGHTRA_FUZZ:BOOL=ON$' "$build/CMakeCache.txt"; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSIGHTRA_SEED_CAMERA_ADDRESS=127.0.0.1 -DSIGHTRA_FUZZ=ON -DSIGHTRA_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j"$(scripts/jobs.sh)" --target fuzzers

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for seeds in tests/fuzz/corpus/*/; do targets+=("$(basename "$seeds")"); done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/artifacts"
# Each target runs on one core; as many run at once as there are jobs, and each reports when done.
fuzzOne() {
  local target=$1
  mkdir -p "$build/corpus/$target"
  if ! "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
      "$build/corpus/$target" "tests/fuzz/corpus/$target" >"$build/fuzz_$target.log" 2>&1; then
    { echo "fuzz_$target FAILED; see $build/fuzz_$target.log and $build/artifacts/"
      tail -n 40 "$build/fuzz_$target.log"; } >&2
    return 1
  fi
  echo "fuzz_$target ($seconds s): $(grep -E '^stat::number_of_executed_units|^Done' "$build/fuzz_$target.log" | tr '\n' ' ')"
}
jobs=$(scripts/jobs.sh)
status=0
running=0
reapOne() {
  wait -n || status=1
  running=$((running - 1))
}
for target in "${targets[@]}"; do
  [ "$running" -lt "$jobs" ] || reapOne
  fuzzOne "$target" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do reapOne; done
exit $status
