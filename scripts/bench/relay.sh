#!/usr/bin/env bash
# Relay of GET /api/get_device_info, every request on a fresh connection: the camera simulator
# straight, nginx relaying the same simulator (no keep-alive on either side) and the agent.
# Prints requests/s, median and p99 latency of each, and the agent's ratios to nginx.
# Options (environment): BENCH_CONNECTIONS (32), BENCH_SECONDS (10), BENCH_NO_BUILD=1,
# BENCH_PERF=1 (record a CPU profile of the agent's run into build-bench/relay.perf.data).
set -euo pipefail
. "$(dirname "$0")/bench_lib.sh"

connections=${BENCH_CONNECTIONS:-32}
seconds=${BENCH_SECONDS:-10}
path=/api/get_device_info

bench_init nginx curl
bench_build
bench_start_sim
bench_start_agent
bench_port_free "$BENCH_NGINX_PORT"

mkdir -p "$bench_scratch/nginx/logs"
cat >"$bench_scratch/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
user root;
pid $bench_scratch/nginx/nginx.pid;
error_log $bench_scratch/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
    access_log $bench_scratch/nginx/logs/access.log;
    client_body_temp_path $bench_scratch/nginx/body;
    proxy_temp_path $bench_scratch/nginx/proxy;
    fastcgi_temp_path $bench_scratch/nginx/fastcgi;
    uwsgi_temp_path $bench_scratch/nginx/uwsgi;
    scgi_temp_path $bench_scratch/nginx/scgi;
    keepalive_timeout 0;
    server {
        listen 127.0.0.1:$BENCH_NGINX_PORT;
        location / {
            proxy_pass http://127.0.0.1:$BENCH_SIM_PORT;
            proxy_http_version 1.0;
        }
    }
}
CONF
nginx -p "$bench_scratch/nginx" -c "$bench_scratch/nginx/nginx.conf" &
bench_pids+=($!)
bench_wait_port "$BENCH_NGINX_PORT"

for port in "$BENCH_SIM_PORT" "$BENCH_NGINX_PORT" "$BENCH_AGENT_PORT"; do
    reply=$(curl -s --max-time 5 "http://127.0.0.1:$port$path")
    case $reply in
        *'"code":0'*) ;;
        *) echo "127.0.0.1:$port does not answer $path: $reply" >&2; exit 1 ;;
    esac
done

# Warm-up, so that no run pays for thread or cache start-up.
for port in "$BENCH_SIM_PORT" "$BENCH_NGINX_PORT" "$BENCH_AGENT_PORT"; do
    bench_load "$port" "$connections" 2 --get "$path" >/dev/null
done

read -r camera_rps camera_p50 camera_p99 camera_err camera_non2xx _ < <(bench_load "$BENCH_SIM_PORT" "$connections" "$seconds" --get "$path")
read -r nginx_rps nginx_p50 nginx_p99 nginx_err nginx_non2xx _ < <(bench_load "$BENCH_NGINX_PORT" "$connections" "$seconds" --get "$path")
if [ -n "${BENCH_PERF:-}" ]; then
    perf record -g -o "$BENCH_BUILD/relay.perf.data" -p "$bench_agent_pid" -- sleep "$seconds" >/dev/null 2>&1 &
    perf_pid=$!
fi
read -r agent_rps agent_p50 agent_p99 agent_err agent_non2xx _ < <(bench_load "$BENCH_AGENT_PORT" "$connections" "$seconds" --get "$path")
[ -n "${BENCH_PERF:-}" ] && wait "$perf_pid"

printf 'relay GET %s, %d connections, %d s, a fresh connection per request\n' "$path" "$connections" "$seconds"
printf '%-8s %10s %10s %10s %8s %8s\n' "" "req/s" "p50 ms" "p99 ms" "errors" "non-2xx"
printf '%-8s %10s %10s %10s %8s %8s\n' camera "$camera_rps" "$camera_p50" "$camera_p99" "$camera_err" "$camera_non2xx"
printf '%-8s %10s %10s %10s %8s %8s\n' nginx "$nginx_rps" "$nginx_p50" "$nginx_p99" "$nginx_err" "$nginx_non2xx"
printf '%-8s %10s %10s %10s %8s %8s\n' agent "$agent_rps" "$agent_p50" "$agent_p99" "$agent_err" "$agent_non2xx"
printf 'agent/nginx: throughput %s, p50 %s, p99 %s\n' "$(bench_ratio "$agent_rps" "$nginx_rps")" \
    "$(bench_ratio "$agent_p50" "$nginx_p50")" "$(bench_ratio "$agent_p99" "$nginx_p99")"
printf 'agent RSS after load: %s KiB\n' "$(bench_rss_kib "$bench_agent_pid")"
