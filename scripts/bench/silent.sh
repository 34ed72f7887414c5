#!/usr/bin/env bash
# A till beside connections that send nothing: one client asks GET /api/get_result every 200 ms,
# first alone, then while BENCH_SILENT (400) connections are opened and send nothing (each one
# opened again, at most once a second, after the server has closed it), from one loopback address
# and spread over many (BENCH_SPREAD to an address: 16, the agent's limit per address). The same
# against nginx relaying the same camera simulator, as the reference.
# Prints the till's p50/p99/max per load, its p99 and max over the idle ones, what became of the
# silent connections, and the server's resident memory (nginx: master and workers together).
# The agent's home is on /dev/shm unless BENCH_SCRATCH_PARENT says otherwise: a disk busy with other
# work stalls its log now and then, idle or not, which is not what this measures.
# Options (environment): BENCH_SECONDS (15 per load), BENCH_SILENT (400), BENCH_SPREAD (16),
# BENCH_NO_BUILD=1, BENCH_AGENT_BINARY (another agent, e.g. an older build), BENCH_SCRATCH_PARENT.
set -euo pipefail
export BENCH_SCRATCH_PARENT=${BENCH_SCRATCH_PARENT:-/dev/shm}
. "$(dirname "$0")/bench_lib.sh"

seconds=${BENCH_SECONDS:-15}
silent=${BENCH_SILENT:-400}
spread=${BENCH_SPREAD:-16}
path=/api/get_result

bench_init nginx curl
bench_build
bench_start_sim
bench_start_agent
bench_start_nginx 4 4096 off "0.0.0.0:$BENCH_NGINX_PORT" "client_header_timeout 5s;"

rss_of() { # pids: their resident memory together, KiB
    local total=0 pid
    for pid in "$@"; do total=$((total + $(bench_rss_kib "$pid"))); done
    echo "$total"
}
server_pids() {
    case $1 in
        agent) echo "$bench_agent_pid" ;;
        nginx) echo "$nginx_master" $(pgrep -P "$nginx_master") ;;
    esac
}

# Runs the till for the load's length, the silent connections beside it (started half a second
# before it); prints the row.
idle_p99="" idle_max=""
measure() { # target port load-name [silent-client arguments...]
    local target=$1 port=$2 name=$3
    shift 3
    local silent_pid="" silent_line="-" rss_before rss_peak rss
    rss_before=$(rss_of $(server_pids "$target"))
    rss_peak=$rss_before
    if [ $# -gt 0 ]; then
        "$BENCH_BUILD/tools/load-client/sightra-load" --port "$port" --silent --connections "$silent" --threads 1 \
            --pace-ms 1000 --seconds "$(awk -v s="$seconds" 'BEGIN {print s + 1}')" "$@" >"$bench_scratch/silent.out" &
        silent_pid=$!
        sleep 0.5
    fi
    "$BENCH_BUILD/tools/load-client/sightra-load" --port "$port" --get "$path" --connections 1 --threads 1 \
        --pace-ms 200 --round-times --seconds "$seconds" >"$bench_scratch/till.out" &
    local till_pid=$!
    while kill -0 "$till_pid" 2>/dev/null; do
        rss=$(rss_of $(server_pids "$target"))
        [ "$rss" -gt "$rss_peak" ] && rss_peak=$rss
        sleep 0.5
    done
    wait "$till_pid"
    if [ -n "$silent_pid" ]; then
        wait "$silent_pid"
        silent_line=$(tr ' ' '/' <"$bench_scratch/silent.out")
    fi
    local rounds p50 p99 max failed
    read -r rounds p50 p99 max failed <"$bench_scratch/till.out"
    if [ "$name" = idle ]; then idle_p99=$p99 idle_max=$max; fi
    printf '%-6s %-8s %7s %8s %8s %9s %8s %8s %6s %9s %11s  %s\n' "$target" "$name" "$rounds" "$p50" "$p99" "$max" \
        "$(bench_ratio "$p99" "$idle_p99")" "$(bench_ratio "$max" "$idle_max")" "$failed" \
        "$(awk -v a="$rss_peak" -v b="$rss_before" 'BEGIN {printf "%+.1f", (a - b) / 1024}')" \
        "$(awk -v a="$rss_peak" 'BEGIN {printf "%.1f", a / 1024}')" "$silent_line"
}

printf 'a till (GET %s every 200 ms from 127.0.0.1) beside %s silent connections, %s s per load\n' \
    "$path" "$silent" "$seconds"
printf 'agent: %s; load average before: %s\n' "${BENCH_AGENT_BINARY:-$BENCH_BUILD/service/shell/sightra-agent}" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'silent: opened/closed by the server/refused (a reply)/open at the end/failed to connect\n'
printf '%-6s %-8s %7s %8s %8s %9s %8s %8s %6s %9s %11s  %s\n' server load rounds "p50 ms" "p99 ms" "max ms" \
    "p99/idle" "max/idle" failed "RSS+ MiB" "RSS max MiB" silent
for target in agent nginx; do
    case $target in
        agent) port=$BENCH_AGENT_PORT ;;
        nginx) port=$BENCH_NGINX_PORT ;;
    esac
    # Warm-up, then each load.
    "$BENCH_BUILD/tools/load-client/sightra-load" --port "$port" --get "$path" --connections 4 --seconds 1 >/dev/null
    measure "$target" "$port" idle
    measure "$target" "$port" one --from 127.0.0.2 --per-address "$silent"
    sleep 2
    measure "$target" "$port" spread --from 127.0.0.2 --per-address "$spread"
    sleep 2
done
