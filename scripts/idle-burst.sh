#!/usr/bin/env bash
# An agent that sits idle, then takes a burst of relay load (GET /api/get_device_info from 32 clients, a
# fresh connection per request, as scripts/bench/relay.sh sends), again and again: after each burst,
# whether it still runs and answers its status route. An agent that is gone is named with its exit
# status, and the run's folder (its output, log, sanitizer reports) is kept. Not part of the test suite.
# Usage (root: it runs in a network namespace of its own, loopback only):
#   scripts/idle-burst.sh [agent binary] [its port]   (the benchmark build's agent on 15555)
# Environment: IDLE_BURST_IDLES (seconds idle before each burst, "100 30 200 100"), IDLE_BURST_SECONDS (5),
# IDLE_BURST_CONNECTIONS (32), IDLE_BURST_FRESH=1 (a fresh agent for every burst), IDLE_BURST_STANDIN=1
# (the monitoring worker against the test build's stand-in, BENCH_TEST_BUILD, default build/),
# BENCH_NO_BUILD=1. Sanitizer builds write their reports into the run's folder.
set -euo pipefail
. "$(dirname "$0")/bench/bench_lib.sh"
BENCH_AGENT_BINARY=$(realpath "${1:-$BENCH_BUILD/service/shell/sightra-agent}")
BENCH_AGENT_PORT=${2:-$BENCH_AGENT_PORT}
if [ -z "${IDLE_BURST_ISOLATED:-}" ]; then
    IDLE_BURST_ISOLATED=1 exec "$bench_root/scripts/private-network.sh" "$0" "$BENCH_AGENT_BINARY" "$BENCH_AGENT_PORT"
fi
idles=${IDLE_BURST_IDLES:-100 30 200 100}
seconds=${IDLE_BURST_SECONDS:-5}
connections=${IDLE_BURST_CONNECTIONS:-32}
standin_binary=${BENCH_TEST_BUILD:-$bench_root/build}/tests/monitoring_standin

bench_init curl
bench_build
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}:log_path=$bench_scratch/asan"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}:log_path=$bench_scratch/ubsan"
export TSAN_OPTIONS="${TSAN_OPTIONS:-suppressions=$bench_root/tests/tsan_suppressions.txt}:log_path=$bench_scratch/tsan"
bench_start_sim
settings=""
if [ -n "${IDLE_BURST_STANDIN:-}" ]; then
    "$standin_binary" --camera-port "$BENCH_SIM_PORT" >"$bench_scratch/standin.out" 2>&1 &
    bench_pids+=($!)
    bench_wait_line "$bench_scratch/standin.out" '^ready$' "$!" "the monitoring stand-in" || exit 1
    settings=$(sed -n 's/^settings //p' "$bench_scratch/standin.out")
    SSL_CERT_FILE=$(sed -n 's/^certificate //p' "$bench_scratch/standin.out")
    export SSL_CERT_FILE
fi

agents=0
# Each agent in a home of its own, kept beside the others' for a look.
start_agent() {
    agents=$((agents + 1))
    rm -rf "${bench_scratch:?}/home"
    bench_start_agent
    if [ -n "$settings" ]; then
        [ "$(curl -s --max-time 30 -H 'Content-Type: application/json' -d "$settings" \
            "http://127.0.0.1:$BENCH_AGENT_PORT/api/agent/set_config")" = '{"code":0,"data":null}' ] ||
            { echo "the agent refused the stand-in's settings" >&2; exit 1; }
    fi
}
# Stops the agent and keeps its output and home; fails when it did not end in order.
stop_agent() {
    local status=0
    kill -TERM "$bench_agent_pid" 2>/dev/null || true
    wait "$bench_agent_pid" || status=$?
    bench_agent_pid=""
    mv "$bench_scratch/agent.out" "$bench_scratch/agent-$agents.out"
    mv "$bench_scratch/home" "$bench_scratch/home-$agents"
    [ "$status" -eq 0 ] || { echo "agent $agents ended with status $status at its stop" >&2; return 1; }
}
count() { ls "/proc/$bench_agent_pid/$1" 2>/dev/null | wc -l; }

faults=0
bursts=0
start_agent
printf '%-6s %6s %9s %8s %8s %7s %8s %5s %9s\n' burst idle_s "req/s" errors non-2xx status threads fds "RSS KiB"
for idle in $idles; do
    sleep "$idle"
    read -r rate _ _ errors non2xx _ < <(bench_load "$BENCH_AGENT_PORT" "$connections" "$seconds" --get /api/get_device_info)
    bursts=$((bursts + 1))
    # Right after a burst the requests still being served may hold this PC's share of connections (503):
    # the agent counts as there once it answers within a few seconds.
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:$BENCH_AGENT_PORT/api/agent/status" || true)
        [ "$status" != 200 ] || break
        sleep 0.5
    done
    printf '%-6s %6s %9s %8s %8s %7s %8s %5s %9s\n' "$bursts" "$idle" "$rate" "$errors" "$non2xx" "$status" \
        "$(count task)" "$(count fd)" "$(bench_rss_kib "$bench_agent_pid" 2>/dev/null || echo -)"
    if [ "$status" != 200 ]; then
        # The clean-up names an agent that is gone, with its exit status; one that hangs is stopped here.
        faults=$((faults + 1))
        break
    fi
    if [ -n "${IDLE_BURST_FRESH:-}" ] && [ "$bursts" -lt "$(wc -w <<<"$idles")" ]; then
        stop_agent || faults=$((faults + 1))
        start_agent
    fi
done
if [ "$faults" -eq 0 ]; then stop_agent || faults=$((faults + 1)); fi
reports=$(find "$bench_scratch" -maxdepth 1 \( -name 'asan.*' -o -name 'ubsan.*' -o -name 'tsan.*' \))
[ -z "$reports" ] || { echo "sanitizer reports:" "$reports" >&2; faults=$((faults + 1)); }
echo "$bursts bursts of $seconds s from $connections connections, $agents agent(s), $faults fault(s)"
if [ "$faults" -gt 0 ]; then
    BENCH_KEEP=1
    echo "kept: $bench_scratch" >&2
    exit 1
fi
