#!/usr/bin/env bash
# How long a restart (SIGHUP) and a stop (SIGTERM) keep the local API away: first with the monitoring
# worker idle (the reference), then while its login waits on a service that took the request and
# never answers. Prints both and their ratio.
# Usage (root: it runs in a network namespace of its own, loopback only):
#   scripts/bench/restart.sh [agent binary]     (default build/service/shell/sightra-agent)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
agent=$(realpath "${1:-$root/build/service/shell/sightra-agent}")
if [ -z "${RESTART_BENCH_ISOLATED:-}" ]; then
    RESTART_BENCH_ISOLATED=1 exec "$root/scripts/private-network.sh" "$0" "$agent"
fi

scratch=$(mktemp -d)
pids=()
. "$root/scripts/children.sh"
cleanup() {
    stop_running_children -TERM "${pids[@]}"
    rm -rf "$scratch"
}
trap cleanup EXIT

# A listener that accepts every connection and never answers.
python3 -c '
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 9443)); s.listen(64)
held = []
while True:
    held.append(s.accept()[0])
' &
pids+=($!)

answers() { curl -s -o /dev/null --max-time 1 http://127.0.0.1:5555/no/such; }
now() { date +%s.%N; }
# Seconds from the signal until the local API answers again.
restart_seconds() {
    local pid=$1 started
    started=$(now)
    kill -HUP "$pid"
    sleep 0.2
    until answers; do sleep 0.05; done
    echo "$(now) - $started" | bc
}
stop_seconds() {
    local pid=$1 started
    started=$(now)
    kill -TERM "$pid"
    wait "$pid" || true
    echo "$(now) - $started" | bc
}

# Seconds the local API is away at a restart or a stop of a fresh agent; with `hung` its worker is
# first pointed at the silent listener.
measure() {
    local action=$1 hung=$2 home pid
    home=$(mktemp -d "$scratch/home.XXXXXX")
    HOME=$home XDG_DATA_HOME=$home/.local/share "$agent" >"$home/out" 2>&1 &
    pid=$!
    until answers; do sleep 0.1; done
    if [ "$hung" = yes ]; then
        curl -s -o /dev/null -H 'Content-Type: application/json' http://127.0.0.1:5555/api/agent/set_config \
            -d '{"monitoring_service_address":"http://127.0.0.1","monitoring_service_port":"9443",
                 "quorbal_monitoring_client_secret":"bench","quorbal_monitoring_device_id":"bench",
                 "monitoring_request_frequency":1000}'
    fi
    # Past the first pass's random delay (under a second): the login is waiting now.
    sleep 3
    if [ "$action" = restart ]; then
        restart_seconds "$pid"
        kill -TERM "$pid"
        wait "$pid" || true
    else
        stop_seconds "$pid"
    fi
}

idle_restart=$(measure restart no)
hung_restart=$(measure restart yes)
idle_stop=$(measure stop no)
hung_stop=$(measure stop yes)
printf '%-40s %10s %10s\n' "" "restart s" "stop s"
printf '%-40s %10.2f %10.2f\n' "monitoring idle (reference)" "$idle_restart" "$idle_stop"
printf '%-40s %10.2f %10.2f\n' "monitoring call never answered" "$hung_restart" "$hung_stop"
printf '%-40s %10.1f %10.1f\n' "ratio" "$(echo "$hung_restart / $idle_restart" | bc -l)" \
    "$(echo "$hung_stop / $idle_stop" | bc -l)"
