#!/usr/bin/env bash
# Peak memory of a backup import from an archive near the 1 GiB unpack limit: the import keeps the
# last template entry only, against a reader that keeps every entry, measured in the same run.
# Prints each peak's growth over the archive loaded in memory, and their ratio.
# Usage: scripts/bench/archive_memory.sh [entries, default 6] [MiB per entry, default 128]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
entries=${1:-6}
mebibytes=${2:-128}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DSIGHTRA_SEED_CAMERA_ADDRESS=127.0.0.1 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j2 --target archive_memory_bench >/dev/null

scratch=$(mktemp -d "$build/archive-memory-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
bench="$build/tests/archive_memory_bench"
"$bench" --make "$scratch/backup.evom" "$entries" "$mebibytes"
growth() {  # KiB the peak rose while the archive was read
  local line
  line=$("$bench" --read "$scratch/backup.evom" "$1")
  echo "$line" >&2
  awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] } print v["vmhwm_after_kib"] - v["vmhwm_before_kib"] }' <<<"$line"
}
all=$(growth keep-all)
import=$(growth import)
awk -v all="$all" -v import="$import" -v entry=$((mebibytes * 1024)) 'BEGIN {
  printf "peak growth: keep-all %.0f MiB, import %.0f MiB (one entry is %.0f MiB); import/keep-all %.3f\n",
    all / 1024, import / 1024, entry / 1024, import / all }'
