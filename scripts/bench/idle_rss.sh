#!/usr/bin/env bash
# The agent's resident memory: idle after start-up, then idle again after a relay load.
# Options (environment): BENCH_SETTLE (seconds to wait before each reading, 12: past the server
# threads' idle time of 10 s, so the last reading shows the pool back at its floor), BENCH_NO_BUILD=1.
set -euo pipefail
. "$(dirname "$0")/bench_lib.sh"

settle=${BENCH_SETTLE:-12}

bench_init curl
bench_build
bench_start_sim
bench_start_agent

sleep "$settle"
started=$(bench_rss_kib "$bench_agent_pid")
bench_load "$BENCH_AGENT_PORT" 32 5 --get /api/get_device_info >/dev/null
loaded=$(bench_rss_kib "$bench_agent_pid")
sleep "$settle"
settled=$(bench_rss_kib "$bench_agent_pid")
threads=$(awk '/^Threads:/ {print $2}' "/proc/$bench_agent_pid/status")

printf 'agent RSS: idle after start-up %s KiB (%.1f MiB); right after load %s KiB (%.1f MiB); %s s later %s KiB (%.1f MiB), %s threads\n' \
    "$started" "$(awk -v k="$started" 'BEGIN {print k / 1024}')" \
    "$loaded" "$(awk -v k="$loaded" 'BEGIN {print k / 1024}')" \
    "$settle" "$settled" "$(awk -v k="$settled" 'BEGIN {print k / 1024}')" "$threads"
