#!/usr/bin/env bash
# Relay of GET /api/get_device_info, every request on a fresh connection: the camera simulator
# straight, nginx relaying the same simulator (no keep-alive on either side) and the agent.
# The clients come from several loopback addresses, BENCH_PER_ADDRESS to each, within the agent's
# connection limit per address, and only 2xx replies count as answers: other replies are shown in
# the non-2xx column, failed connections in the errors column.
# Prints, for each number of connections, requests/s, median and p99 latency and server CPU per
# answered request of each, the agent's ratios to nginx, and the latency each relay adds to the
# camera's own (median against median).
# Options (environment): BENCH_CONNECTIONS (connection counts, "1 8 32"), BENCH_PER_ADDRESS (8),
# BENCH_SECONDS (5 per run), BENCH_ROUNDS (3), BENCH_NO_BUILD=1, BENCH_AGENT_BINARY (another agent,
# e.g. an older build), BENCH_NGINX_DEFERRED=1 (nginx accepts a connection only once data arrived),
# BENCH_PERF=1 (record a CPU profile of the agent's first run into build-bench/relay.perf.data),
# BENCH_STRACE=N (then count the agent's system calls per answered request under strace for 3 s of
# N connections; strace slows the agent, so only the counts mean anything).
set -euo pipefail
. "$(dirname "$0")/bench_lib.sh"

counts=${BENCH_CONNECTIONS:-1 8 32}
per_address=${BENCH_PER_ADDRESS:-8}
seconds=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-3}
path=/api/get_device_info

bench_init nginx curl
bench_build
bench_start_sim
bench_start_agent
bench_start_nginx auto 1024 "$bench_scratch/nginx/logs/access.log" "127.0.0.1:$BENCH_NGINX_PORT${BENCH_NGINX_DEFERRED:+ deferred}"
nginx_pids() {
    echo "$nginx_master" $(pgrep -P "$nginx_master")
}

for port in "$BENCH_SIM_PORT" "$BENCH_NGINX_PORT" "$BENCH_AGENT_PORT"; do
    reply=$(curl -s --max-time 5 "http://127.0.0.1:$port$path")
    case $reply in
        *'"code":0'*) ;;
        *) echo "127.0.0.1:$port does not answer $path: $reply" >&2; exit 1 ;;
    esac
done

load() { # port connections seconds
    bench_load "$1" "$2" "$3" --get "$path" --per-address "$per_address"
}

# Warm-up, so that no run pays for thread or cache start-up.
for port in "$BENCH_SIM_PORT" "$BENCH_NGINX_PORT" "$BENCH_AGENT_PORT"; do
    load "$port" 32 2 >/dev/null
done

# Rounds alternate the three targets, so that load from elsewhere on the machine falls on all of
# them alike; each figure printed is the median over the rounds.
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
: >"$bench_scratch/runs"
for connections in $counts; do
    for round in $(seq "$rounds"); do
        for target in camera nginx agent; do
            case $target in
                camera) port=$BENCH_SIM_PORT pids=$bench_sim_pid ;;
                nginx) port=$BENCH_NGINX_PORT pids=$(nginx_pids) ;;
                agent) port=$BENCH_AGENT_PORT pids=$bench_agent_pid ;;
            esac
            perf_pid=""
            if [ "$target" = agent ] && [ -n "${BENCH_PERF:-}" ] && [ "$round" = 1 ] && [ -z "${perf_done:-}" ]; then
                perf_done=1
                perf record -g -o "$BENCH_BUILD/relay.perf.data" -p "$bench_agent_pid" -- sleep "$seconds" >/dev/null 2>&1 &
                perf_pid=$!
            fi
            cpu_before=$(bench_cpu_us $pids)
            line=$(load "$port" "$connections" "$seconds")
            cpu_after=$(bench_cpu_us $pids)
            # CPU time of the serving processes per answered request: steadier than throughput on a busy machine.
            echo "$connections $target $line $(awk -v c=$((cpu_after - cpu_before)) -v r="${line%% *}" -v s="$seconds" \
                'BEGIN {printf "%.1f", (r > 0) ? c / (r * s) : 0}')" >>"$bench_scratch/runs"
            [ -n "$perf_pid" ] && wait "$perf_pid"
        done
    done
done

# Median of column $2 (1-based in the load client's line) for one target at $connections.
median() {
    awk -v n="$connections" -v t="$1" -v c="$2" '$1 == n && $2 == t {print $(c + 2)}' "$bench_scratch/runs" | sort -g |
        awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
total() {
    awk -v n="$connections" -v t="$1" -v c="$2" '$1 == n && $2 == t {s += $(c + 2)} END {print s + 0}' "$bench_scratch/runs"
}
difference() {
    awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f\n", a - b}'
}

printf 'relay GET %s, %d rounds of %d s per target and count, a fresh connection per request, %d connections\n' \
    "$path" "$rounds" "$seconds" "$per_address"
printf 'to each loopback address; 2xx replies only (medians over the rounds; agent %s)\n' \
    "${BENCH_AGENT_BINARY:-$BENCH_BUILD/service/shell/sightra-agent}"
printf 'load average before: %s\n' "$load_before"
for connections in $counts; do
    printf '\n%d connections\n' "$connections"
    printf '%-8s %10s %10s %10s %8s %8s %12s\n' "" "2xx/s" "p50 ms" "p99 ms" "errors" "non-2xx" "CPU us/req"
    for target in camera nginx agent; do
        printf '%-8s %10s %10s %10s %8s %8s %12s\n' "$target" "$(median $target 1)" "$(median $target 2)" \
            "$(median $target 3)" "$(total $target 4)" "$(total $target 5)" "$(median $target 8)"
    done
    printf 'agent/nginx: throughput %s, p50 %s, p99 %s, CPU per request %s\n' \
        "$(bench_ratio "$(median agent 1)" "$(median nginx 1)")" "$(bench_ratio "$(median agent 2)" "$(median nginx 2)")" \
        "$(bench_ratio "$(median agent 3)" "$(median nginx 3)")" "$(bench_ratio "$(median agent 8)" "$(median nginx 8)")"
    agent_added=$(difference "$(median agent 2)" "$(median camera 2)")
    nginx_added=$(difference "$(median nginx 2)" "$(median camera 2)")
    printf 'added to the camera p50: agent %s ms, nginx %s ms, agent/nginx %s\n' "$agent_added" "$nginx_added" \
        "$(bench_ratio "$agent_added" "$nginx_added")"
done
printf 'agent RSS after load: %s KiB\n' "$(bench_rss_kib "$bench_agent_pid")"

if [ -n "${BENCH_STRACE:-}" ]; then
    strace -f -c -q -o "$bench_scratch/strace.out" -p "$bench_agent_pid" &
    strace_pid=$!
    sleep 1
    line=$(load "$BENCH_AGENT_PORT" "$BENCH_STRACE" 3)
    kill -INT "$strace_pid"
    wait "$strace_pid" || true
    answered=$(awk -v r="${line%% *}" 'BEGIN {printf "%d", r * 3}')
    printf '\nagent system calls per answered request, %s connections under strace (%s answered):\n' \
        "$BENCH_STRACE" "$answered"
    # strace's table: the calls in column 4, the call's name last.
    awk -v n="$answered" '$4 ~ /^[0-9]+$/ && $NF != "total" && n > 0 {printf "  %-14s %6.2f\n", $NF, $4 / n; sum += $4}
        END {if (n > 0) printf "  %-14s %6.2f\n", "all", sum / n}' "$bench_scratch/strace.out" |
        sort -k2 -g -r | awk '$2 >= 0.05'
fi
