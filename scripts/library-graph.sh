#!/usr/bin/env bash
# Prints which of the agent's libraries links which (direct links only) and fails on a cycle.
# Usage: scripts/library-graph.sh [build folder]   (default: build; configured if needed)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja -DSIGHTRA_SEED_CAMERA_ADDRESS=127.0.0.1 >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --graphviz="$work/graph.dot" "$build" >/dev/null
# Node ids map to target names; keep the edges between the agent's own targets.
edges=$(awk '
  /\[ label = / { match($0, /"node[0-9]+"/); id = substr($0, RSTART, RLENGTH);
                  match($0, /label = "[^"]*"/); name[id] = substr($0, RSTART + 9, RLENGTH - 10) }
  / -> / { split($0, part, " -> "); from = part[1]; sub(/^[ \t]*/, "", from);
           match(part[2], /"node[0-9]+"/); to = substr(part[2], RSTART, RLENGTH); link[from, to] = 1 }
  END { for (pair in link) { split(pair, ends, SUBSEP); a = name[ends[1]]; b = name[ends[2]];
        if ((a ~ /^sightra/) && (b ~ /^sightra_/)) print a, b } }' "$work/graph.dot" | sort)
echo "$edges" | awk '{ printf "%-22s -> %s\n", $1, $2 }'
if ! echo "$edges" | tsort >/dev/null 2>"$work/tsort.err"; then
  echo "cycle between libraries:" >&2
  cat "$work/tsort.err" >&2
  exit 1
fi
echo "no cycle"
