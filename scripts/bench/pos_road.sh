#!/usr/bin/env bash
# The point-of-sale road, get_result then result_feedback with the returned sid, every request on
# a fresh connection: the two camera calls straight to the simulator, then through the agent (which
# also records the result, the feedback and the picture). Prints rounds/s and the agent's ratio.
# Options (environment): BENCH_CONNECTIONS (4), BENCH_SECONDS (10 per run), BENCH_ROUNDS (1: with more,
# the direct and the agent's runs take turns, so that both meet the machine's load alike; rates are
# the means over the rounds, latencies the medians), BENCH_NO_BUILD=1,
# BENCH_SCRATCH_PARENT (folder of the agent's home: on a RAM file system to leave out fsync),
# BENCH_PERF=1 (record a CPU profile of the agent's run into build-bench/pos_road.perf.data;
# BENCH_PERF_CALL_GRAPH=dwarf for whole call chains of code built without frame pointers).
set -euo pipefail
. "$(dirname "$0")/bench_lib.sh"

connections=${BENCH_CONNECTIONS:-4}
seconds=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-1}

bench_init curl
bench_build
bench_start_sim
bench_start_agent

# Prints "rounds/s failed-rounds p50 p99" for one run of the road.
road() {
    local rps p50 p99 errors non2xx rounds failed
    read -r rps p50 p99 errors non2xx rounds failed < <(bench_load "$1" "$connections" "$2" --road)
    echo "$rounds" "$failed" "$p50" "$p99"
}

road "$BENCH_SIM_PORT" 2 >/dev/null
road "$BENCH_AGENT_PORT" 2 >/dev/null

# Throughput on a shared machine swings with its load; the CPU each side spends per round does less so.
camera_runs=()
agent_runs=()
sim_cpu=0
agent_cpu=0
sim_behind_cpu=0
for round in $(seq "$rounds"); do
    before=$(bench_cpu_us "$bench_sim_pid")
    camera_runs+=("$(road "$BENCH_SIM_PORT" "$seconds")")
    sim_cpu=$((sim_cpu + $(bench_cpu_us "$bench_sim_pid") - before))
    if [ -n "${BENCH_PERF:-}" ] && [ "$round" = 1 ]; then
        perf record -F 999 --call-graph "${BENCH_PERF_CALL_GRAPH:-fp}" -o "$BENCH_BUILD/pos_road.perf.data" \
            -p "$bench_agent_pid" -- sleep "$seconds" >/dev/null 2>&1 &
        perf_pid=$!
    fi
    before=$(bench_cpu_us "$bench_agent_pid")
    sim_before=$(bench_cpu_us "$bench_sim_pid")
    agent_runs+=("$(road "$BENCH_AGENT_PORT" "$seconds")")
    agent_cpu=$((agent_cpu + $(bench_cpu_us "$bench_agent_pid") - before))
    sim_behind_cpu=$((sim_behind_cpu + $(bench_cpu_us "$bench_sim_pid") - sim_before))
    if [ -n "${BENCH_PERF:-}" ] && [ "$round" = 1 ]; then wait "$perf_pid"; fi
done

# Prints "mean-rounds/s failed-rounds median-p50 median-p99" of the runs given, one "rounds/s failed p50 p99" each.
summary() {
    printf '%s\n' "$@" | awk '
        { rate += $1; failed += $2; p50[NR] = $3; p99[NR] = $4 }
        function median(values, n,    i, j, t) {
            for (i = 2; i <= n; i++) for (j = i; j > 1 && values[j - 1] + 0 > values[j] + 0; j--) {
                t = values[j]; values[j] = values[j - 1]; values[j - 1] = t
            }
            return n % 2 ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2
        }
        END { printf "%.1f %d %.3f %.3f\n", rate / NR, failed, median(p50, NR), median(p99, NR) }'
}
read -r camera_rounds camera_failed camera_p50 camera_p99 < <(summary "${camera_runs[@]}")
read -r agent_rounds agent_failed agent_p50 agent_p99 < <(summary "${agent_runs[@]}")
if [ "$rounds" -gt 1 ]; then
    ratios=""
    for i in "${!agent_runs[@]}"; do
        ratios+=" $(bench_ratio "${agent_runs[$i]%% *}" "${camera_runs[$i]%% *}")"
    done
fi

queued=$(sqlite3 -cmd ".timeout 5000" "$bench_scratch/home/.local/share/QUORBAL/SightraAgent/service.db" \
    'SELECT count(*) FROM recognition_queue' 2>/dev/null || echo "?")
printf 'point-of-sale road (get_result + result_feedback), %d clients, %d x %d s, a fresh connection per request\n' \
    "$connections" "$rounds" "$seconds"
printf 'agent home on: %s (%s)\n' "$BENCH_SCRATCH_PARENT" "$(stat -f -c %T "$BENCH_SCRATCH_PARENT")"
printf '%-8s %10s %8s %12s %12s\n' "" "rounds/s" "failed" "req p50 ms" "req p99 ms"
printf '%-8s %10s %8s %12s %12s\n' camera "$camera_rounds" "$camera_failed" "$camera_p50" "$camera_p99"
printf '%-8s %10s %8s %12s %12s\n' agent "$agent_rounds" "$agent_failed" "$agent_p50" "$agent_p99"
printf 'agent/camera rounds: %s (recognitions queued by the agent: %s)\n' \
    "$(bench_ratio "$agent_rounds" "$camera_rounds")" "$queued"
[ -n "${ratios:-}" ] && printf 'agent/camera rounds of each round:%s\n' "$ratios"
# CPU per round: the camera's own for a direct round; the agent's for a round through it (the camera
# behind it does three calls then).
per_round() {
    awk -v us="$1" -v r="$2" -v s="$((seconds * rounds))" \
        'BEGIN { if (r == 0) print "n/a"; else printf "%.0f\n", us / (r * s) }'
}
printf 'CPU per round, us: camera direct %s; agent %s (camera behind it %s)\n' \
    "$(per_round "$sim_cpu" "$camera_rounds")" "$(per_round "$agent_cpu" "$agent_rounds")" \
    "$(per_round "$sim_behind_cpu" "$agent_rounds")"
