#!/usr/bin/env bash
# Demo: installs what the agent and the camera simulator need, builds them (build-demo/, no tests),
# and runs the agent on port 5555 beside the simulator on 8080. The agent keeps its data under
# build-demo/demo-home, so a second run goes on where the first stopped; --fresh starts from an empty
# home (a new database, the simulator's address set again). Ctrl-C stops both in order.
#   scripts/run.sh [--fresh]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
fresh=0
case "${1:-}" in
  --fresh) fresh=1 ;;
  "") ;;
  *) echo "usage: $0 [--fresh]" >&2; exit 2 ;;
esac

scripts/install-deps.sh
cmake -S . -B build-demo -G Ninja -DSIGHTRA_SEED_CAMERA_ADDRESS=127.0.0.1 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSIGHTRA_BUILD_TESTS=OFF >/dev/null
cmake --build build-demo -j"$(scripts/jobs.sh)" --target sightra-agent sightra-camera-sim

demo_home="$root/build-demo/demo-home"
if [ $fresh = 1 ]; then
  rm -rf "$demo_home"
  echo "starting afresh: $demo_home emptied"
fi
mkdir -p "$demo_home"
export HOME="$demo_home" XDG_DATA_HOME="$demo_home/.local/share"

pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT

build-demo/tools/camera-sim/sightra-camera-sim --port 8080 --quiet &
pids+=($!)
echo "camera simulator on http://127.0.0.1:8080"

echo "agent on http://127.0.0.1:5555 (log: $XDG_DATA_HOME/QUORBAL/SightraAgent/logs)"
build-demo/service/shell/sightra-agent &
agent=$!
pids+=($agent)
trap 'kill -TERM $agent 2>/dev/null || true' INT TERM

# Point the agent at the simulator, as a technician would on a new station.
for _ in $(seq 1 100); do
  if curl -s -o /dev/null http://127.0.0.1:5555/; then
    curl -s -X POST http://127.0.0.1:5555/api/agent/set_config \
      -H 'Content-Type: application/json' -d '{"device_ip":"127.0.0.1","device_port":"8080"}' && echo
    echo "agent ready: open http://127.0.0.1:5555/ui/ or try  curl http://127.0.0.1:5555/api/get_device_info"
    break
  fi
  sleep 0.1
done
wait $agent || true
