#!/usr/bin/env bash
# What a till sees while its camera has a bad day: healthy, hung (takes the call, never answers),
# switched off (no ARP answer: the far end of its veth has no address), refusing (nothing listens),
# flapping (off 5 s / on 5 s) and slow (every answer after 2 s). A till (a round every 200 ms) and a
# second client at full speed call get_result through each state; then 32 get_result calls are kept in
# flight from two peers while a third asks the status route. Per state: the till's p50 / p99 / max,
# its calls answered -6103, its calls that failed while the camera answered every call ("wrongly"),
# the time from the camera's return to the till's first success, and the status route's p99 and max.
# With two agent binaries it runs both against the same camera, the first as the reference.
# Usage (root: everything runs in network namespaces made here and removed on exit):
#   scripts/bench/camera_faults.sh [agent binary] [reference agent binary]
#   CAMERA_FAULTS_SECONDS=20 (each state), CAMERA_FAULTS_STATES=healthy,hung,off,refusing,flapping,slow
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
agent=$(realpath "${1:-$root/build/service/shell/sightra-agent}")
reference=${2:+$(realpath "$2")}
sim=${CAMERA_FAULTS_SIM:-$root/build/tools/camera-sim/sightra-camera-sim}
if [ -z "${CAMERA_FAULTS_ISOLATED:-}" ]; then
    CAMERA_FAULTS_ISOLATED=1 exec "$root/scripts/private-network.sh" "$0" "$agent" ${reference:+"$reference"}
fi

seconds=${CAMERA_FAULTS_SECONDS:-20}
states=${CAMERA_FAULTS_STATES:-healthy,hung,off,refusing,flapping,slow}
netns=camfaults-$$
camera_address=10.77.32.2
scratch=$(mktemp -d)
pids=()
. "$root/scripts/children.sh"
cleanup() {
    # The reference agent's PID stays listed after its run: only processes still running are stopped.
    stop_running_children -TERM "${pids[@]}"
    ip netns del "$netns" 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The camera's own namespace, joined to this one by a veth: 10.77.32.1 here, the camera at .2.
ip netns add "$netns"
ip link add cf-agent type veth peer name cf-camera netns "$netns"
ip addr add 10.77.32.1/24 dev cf-agent
ip link set cf-agent up
ip -n "$netns" link set lo up
ip -n "$netns" addr add "$camera_address/24" dev cf-camera
ip -n "$netns" link set cf-camera up

ip netns exec "$netns" "$sim" --quiet --port 18080 >"$scratch/sim.out" 2>&1 &
pids+=($!)
ip netns exec "$netns" python3 "$root/scripts/bench/camera_faults.py" front --listen 0.0.0.0:8080 \
    --upstream 127.0.0.1:18080 --control "$scratch/front.sock" >"$scratch/front.out" 2>&1 &
pids+=($!)
until grep -q "front ready" "$scratch/front.out" 2>/dev/null; do sleep 0.05; done

answers() { curl -s -o /dev/null --max-time 1 http://127.0.0.1:5555/no/such; }

# One run of the states against a fresh agent.
run() {
    local binary=$1 home pid
    home=$(mktemp -d "$scratch/home.XXXXXX")
    HOME=$home XDG_DATA_HOME=$home/.local/share "$binary" >"$home/out" 2>&1 &
    pid=$!
    pids+=("$pid")
    until answers; do sleep 0.1; done
    curl -s -o /dev/null -H 'Content-Type: application/json' http://127.0.0.1:5555/api/agent/set_config \
        -d "{\"device_ip\":\"$camera_address\",\"device_port\":\"8080\"}"
    python3 "$root/scripts/bench/camera_faults.py" drive --control "$scratch/front.sock" --netns "$netns" \
        --address "$camera_address" --device cf-camera --seconds "$seconds" --states "$states"
    kill -TERM "$pid"
    wait "$pid" || true
}

if [ -n "$reference" ]; then
    echo "== reference: $reference"
    run "$reference"
fi
echo "== agent: $agent"
run "$agent"
