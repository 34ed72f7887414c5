#!/usr/bin/env bash
# Demo: installs what is needed, builds, and runs the agent on port 5555 beside the camera simulator.
# The agent keeps its data under build/demo-home; Ctrl-C stops both in order.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DSIGHTRA_SEED_CAMERA_ADDRESS=127.0.0.1 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(scripts/jobs.sh)" --target sightra-agent $( [ -f tools/camera-sim/main.cpp ] && echo sightra-camera-sim )

demo_home="$root/build/demo-home"
mkdir -p "$demo_home"
export HOME="$demo_home" XDG_DATA_HOME="$demo_home/.local/share"

pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT

if [ -x build/tools/camera-sim/sightra-camera-sim ]; then
  build/tools/camera-sim/sightra-camera-sim --port 8080 &
  pids+=($!)
  echo "camera simulator on http://127.0.0.1:8080"
fi

echo "agent on http://127.0.0.1:5555 (log: $XDG_DATA_HOME/QUORBAL/SightraAgent/logs)"
build/service/shell/sightra-agent &
agent=$!
pids+=($agent)
trap 'kill -TERM $agent 2>/dev/null || true' INT TERM

# Point the agent at the simulator, as a technician would on a new station.
for _ in $(seq 1 100); do
  if curl -s -o /dev/null http://127.0.0.1:5555/; then
    curl -s -X POST http://127.0.0.1:5555/api/agent/set_config \
      -H 'Content-Type: application/json' -d '{"device_ip":"127.0.0.1","device_port":"8080"}' && echo
    echo "agent ready: try  curl http://127.0.0.1:5555/api/get_device_info"
    break
  fi
  sleep 0.1
done
wait $agent || true
