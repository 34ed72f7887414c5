#!/usr/bin/env bash
# Runs a command in a network namespace of its own that holds only its loopback, so programs that
# listen on a fixed port (the agent's 5555) can run side by side. Needs the right to unshare (root).
set -euo pipefail
exec unshare --net bash -c 'ip link set lo up && exec "$0" "$@"' "$@"
