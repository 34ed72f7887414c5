#!/usr/bin/env bash
# Cross-builds the agent, the camera simulator and the test binaries for 64-bit Windows into
# build-windows/, on dependencies cross-built once from Debian's source packages (cached outside
# the clone). With --test it then runs the tests and a start-up and Exit of the agent under Wine.
# Usage: build-windows.sh [--test] [-DNAME=VALUE...]; the -D options go to CMake after the defaults,
# SIGHTRA_WINDOWS_BUILD names the build folder (build-windows).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
run_tests=0
if [ "${1:-}" = "--test" ]; then
  run_tests=1
  shift
fi

scripts/install-deps.sh --windows
prefix=$(scripts/windows/build-deps.sh | tail -n1)

build=${SIGHTRA_WINDOWS_BUILD:-build-windows}
# Found packages are cached by path: a new dependency folder needs a fresh configuration.
if ! grep -qs "^SIGHTRA_WINDOWS_PREFIX:.*=$prefix\$" "$build/CMakeCache.txt"; then
  rm -f "$build/CMakeCache.txt"
fi
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DSIGHTRA_WINDOWS_PREFIX="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON \
  -DCMAKE_BUILD_TYPE=Release -DSIGHTRA_SEED_CAMERA_ADDRESS=127.0.0.1 \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$root/scripts/windows/wine-run.sh;$root/$build/wine/test" \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST "$@" >/dev/null
cmake --build "$build" -j"$(scripts/jobs.sh)"

if [ $run_tests = 1 ]; then
  scripts/windows/run-tests.sh "$build"
fi
