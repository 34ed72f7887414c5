#!/usr/bin/env bash
# Runs a Windows program under Wine in the given private prefix: wine-run.sh PREFIX PROGRAM [ARGS...]
# CMake uses it as the emulator of a Windows build, so ctest runs the test binaries through it.
set -euo pipefail
export WINEPREFIX=$1
shift
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
exec /usr/lib/wine/wine64 "$@"
