#!/usr/bin/env bash
# Prints which of the agent's libraries links which (direct links), and fails when the graph has a
# cycle or when a low library reaches one that must stay above it.
# Usage: scripts/library-graph.sh [build folder]   (default: build; configured if needed)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja -DSIGHTRA_SEED_CAMERA_ADDRESS=127.0.0.1 >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --graphviz="$work/graph.dot" "$build" >/dev/null
python3 - "$work/graph.dot" <<'PY'
import re, sys
names, edges = {}, set()
for line in open(sys.argv[1]):
    node = re.search(r'"(node\d+)" \[ label = "([^"]+)"', line)
    if node:
        names[node.group(1)] = node.group(2)
    link = re.search(r'"(node\d+)" -> "(node\d+)"', line)
    if link:
        edges.add(link.groups())
graph = {}
for a, b in edges:
    a, b = names[a], names[b]
    if a.startswith("sightra") and b.startswith("sightra_") and not b.endswith("_pch"):
        graph.setdefault(a, set()).add(b)
for a in sorted(graph):
    for b in sorted(graph[a]):
        print(f"{a:22} -> {b}")

def reach(start, seen=None):
    seen = set() if seen is None else seen
    for b in graph.get(start, ()):
        if b not in seen:
            seen.add(b)
            reach(b, seen)
    return seen

failed = False
for a in graph:
    if a in reach(a):
        print(f"cycle through {a}", file=sys.stderr)
        failed = True
# What the build promises about the low libraries.
rules = {
    "sightra_utils": {"sightra_platform", "sightra_rest", "sightra_camera", "sightra_store", "sightra_storage",
                      "sightra_commands", "sightra_monitoring", "sightra_tasks", "sightra_http", "sightra_server", "sightra_shell"},
    "sightra_rest": {"sightra_camera", "sightra_store", "sightra_monitoring", "sightra_http", "sightra_server",
                     "sightra_shell"},
    "sightra_camera": {"sightra_store", "sightra_monitoring", "sightra_tasks", "sightra_http", "sightra_server",
                       "sightra_shell"},
    "sightra_store": {"sightra_camera", "sightra_commands", "sightra_monitoring", "sightra_tasks", "sightra_http",
                      "sightra_server"},
    "sightra_monitoring": {"sightra_tasks", "sightra_http", "sightra_server", "sightra_shell"},
    "sightra_tasks": {"sightra_monitoring", "sightra_http", "sightra_server", "sightra_shell"},
    # The front door knows HTTP and the peers, never the routes nor what they drive.
    "sightra_http": {"sightra_camera", "sightra_store", "sightra_storage", "sightra_commands", "sightra_monitoring",
                     "sightra_tasks", "sightra_ui", "sightra_server", "sightra_shell"},
}
for low, above in rules.items():
    wrong = reach(low) & above
    if wrong:
        print(f"{low} reaches {', '.join(sorted(wrong))}", file=sys.stderr)
        failed = True
if failed:
    sys.exit(1)
print("no cycle; low libraries reach nothing above them")
PY
