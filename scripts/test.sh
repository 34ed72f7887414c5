#!/usr/bin/env bash
# Installs what is needed, builds the plain and the sanitizer builds, and runs every test; then the
# same for the Windows cross-build under Wine. Each step prints its time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
start=$SECONDS
step() { echo "[test.sh] $1: $((SECONDS - start)) s since the start"; }

# Both sets of packages at once, so that nothing started below needs the package manager.
scripts/install-deps.sh --windows
# Compilers and test processes at once, for this step and the scripts it starts.
export SIGHTRA_JOBS=$(scripts/jobs.sh)
if [ -f tests/peers/package-lock.json ]; then
  (cd tests/peers && npm ci --no-audit --no-fund --loglevel=error)
fi
step "packages installed"

# The Windows cross-build (its dependencies from source on a fresh machine, then the agent and its
# tests) needs nothing from the Linux steps: it runs beside them at the lowest priority, so it takes
# only the processor time they leave, and its tests run at the end, alone. Its time-out counts from
# the start of this run, and a dependency it did not finish is built on from where it stopped. Not in a session of its
# own: the kernel shares the processor fairly between sessions, whatever their priority. timeout
# leads a process group of its own and passes a signal it gets to all of it, so an interrupted run
# ends the build too.
mkdir -p build-windows
windows_log="$root/build-windows/built-beside-linux.log"
timeout --kill-after=60 "${SIGHTRA_WINDOWS_BESIDE_TIMEOUT:-5400}" nice -n 19 scripts/build-windows.sh \
  >"$windows_log" 2>&1 </dev/null &
windows_build=$!
trap 'kill -TERM "$windows_build" 2>/dev/null || true' EXIT

cmake -S . -B build -G Ninja -DSIGHTRA_SEED_CAMERA_ADDRESS=127.0.0.1 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$SIGHTRA_JOBS"
step "plain build"

# One clang build serves AddressSanitizer, UndefinedBehaviorSanitizer and the fuzz targets.
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DSIGHTRA_SEED_CAMERA_ADDRESS=127.0.0.1 \
  -DCMAKE_BUILD_TYPE=Debug -DSIGHTRA_FUZZ=ON >/dev/null
cmake --build build-asan -j"$SIGHTRA_JOBS" --target all fuzzers
step "sanitizer build"

# The end-to-end tests drive the real binaries; they run in the plain build and under ThreadSanitizer.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
# What failed is repeated at the very end, where a log cut to its tail still shows it.
failures=()
failed() { # step name, build folder whose ctest run failed (optional)
  status=1
  local tests=""
  if [ -n "${2:-}" ] && [ -f "$2/Testing/Temporary/LastTestsFailed.log" ]; then
    tests=$(cut -d: -f2- "$2/Testing/Temporary/LastTestsFailed.log" | paste -sd' ')
  fi
  failures+=("$1${tests:+: $tests}")
}
rm -f build*/Testing/Temporary/LastTestsFailed.log
(cd build-asan && ctest --output-on-failure -j"$SIGHTRA_JOBS" -LE e2e) || failed "sanitizer tests" build-asan
step "sanitizer tests"
(cd build && ctest --output-on-failure -j"$SIGHTRA_JOBS") || failed "plain tests" build
step "plain tests"
# Each parser of outside input gets a short fuzzing run from its seeds; scripts/fuzz.sh runs longer ones.
SIGHTRA_FUZZ_BUILD="$root/build-asan" scripts/fuzz.sh "${SIGHTRA_FUZZ_SECONDS:-15}" || failed "fuzzing"
step "fuzzing"
# Every suite again under ThreadSanitizer, the end-to-end tests included.
scripts/tsan.sh || failed "ThreadSanitizer (tests or reports)" build-tsan
step "ThreadSanitizer"
# The Windows cross-build, its tests under Wine and a start and Exit of the agent there. Its
# dependencies are cross-built once into a cache outside the clone (/var/cache/sightra-windows).
# What the build beside the Linux steps left undone (or failed at) is built here.
windows_built=0
wait "$windows_build" || windows_built=$?
echo "[test.sh] the Windows build beside the Linux steps ended with $windows_built; its output:"
cat "$windows_log"
step "Windows build beside the Linux steps awaited"
timeout --kill-after=60 "${SIGHTRA_WINDOWS_TIMEOUT:-3900}" scripts/build-windows.sh --test ||
  failed "Windows build or its tests under Wine" build-windows
step "Windows"
# The Windows installer under Wine: silent install with seeds, start at logon, upgrade, removal.
timeout --kill-after=60 "${SIGHTRA_MSI_TIMEOUT:-900}" scripts/windows/msi-test.sh build-windows || failed "Windows installer"
step "Windows installer"
for failure in "${failures[@]}"; do echo "[test.sh] FAILED $failure"; done
exit $status
