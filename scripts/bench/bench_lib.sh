# Shared by the benchmark scripts: a release build, the camera simulator, the agent in a scratch
# home and clean-up of exactly the processes started here. Everything listens on 127.0.0.1.
# shellcheck shell=bash

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$bench_root/scripts/children.sh"
# The agent's port is a build constant: the benchmark build uses its own so that it never meets
# an agent of the test suite on the production port.
BENCH_AGENT_PORT=${BENCH_AGENT_PORT:-15555}
BENCH_SIM_PORT=${BENCH_SIM_PORT:-18080}
BENCH_NGINX_PORT=${BENCH_NGINX_PORT:-18081}
BENCH_BUILD=${BENCH_BUILD:-$bench_root/build-bench}
# Scratch folders live on the disk by default so that the database pays its real fsync cost.
BENCH_SCRATCH_PARENT=${BENCH_SCRATCH_PARENT:-$bench_root/build-bench}

bench_pids=()
bench_scratch=""

bench_cleanup() {
    local status=0
    # An agent that ended before the clean-up (crashed, or stopped from outside) leaves its exit status,
    # standard output and home behind for a look.
    if [ -n "${bench_agent_pid:-}" ]; then
        case $(running_children) in
            *" $bench_agent_pid "*) ;;
            *)
                wait "$bench_agent_pid" 2>/dev/null || status=$?
                echo "the agent (pid $bench_agent_pid) ended before the clean-up, exit status $status;" \
                    "its output and home are kept in $bench_scratch" >&2
                BENCH_KEEP=1
                ;;
        esac
    fi
    stop_running_children -TERM "${bench_pids[@]}"
    bench_pids=()
    if [ -n "$bench_scratch" ] && [ -z "${BENCH_KEEP:-}" ]; then rm -rf "$bench_scratch"; fi
}

bench_init() {
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || {
            echo "missing $tool: run scripts/bench/install.sh" >&2
            exit 2
        }
    done
    mkdir -p "$BENCH_SCRATCH_PARENT"
    bench_scratch=$(mktemp -d "$BENCH_SCRATCH_PARENT/bench-run-XXXXXX")
    trap bench_cleanup EXIT
    trap 'exit 130' INT TERM
}

bench_build() {
    [ -n "${BENCH_NO_BUILD:-}" ] && return 0
    cmake -S "$bench_root" -B "$BENCH_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DSIGHTRA_BUILD_TESTS=OFF -DSIGHTRA_SEED_CAMERA_ADDRESS=127.0.0.1 \
        -DSIGHTRA_SERVER_PORT="$BENCH_AGENT_PORT" >/dev/null
    cmake --build "$BENCH_BUILD" -j2 --target sightra-agent sightra-camera-sim sightra-load >/dev/null
}

bench_wait_port() {
    local port=$1 tries=200
    while ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
        tries=$((tries - 1))
        if [ "$tries" -le 0 ]; then
            echo "nothing listens on 127.0.0.1:$port" >&2
            return 1
        fi
        sleep 0.05
    done
}

# Waits (50 ms apart, at most TRIES times) until a line of FILE matches PATTERN while process PID
# lives; otherwise says WHAT did not start, shows FILE and fails.
bench_wait_line() {
    local file=$1 pattern=$2 pid=$3 what=$4 tries=${5:-400}
    until grep -qs "$pattern" "$file"; do
        tries=$((tries - 1))
        if [ "$tries" -le 0 ] || ! kill -0 "$pid" 2>/dev/null; then
            echo "$what did not start:" >&2
            cat "$file" >&2
            return 1
        fi
        sleep 0.05
    done
}

bench_port_free() {
    local port=$1
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        echo "127.0.0.1:$port is already taken; set the BENCH_*_PORT variables" >&2
        exit 2
    fi
}

bench_start_sim() {
    bench_port_free "$BENCH_SIM_PORT"
    "$BENCH_BUILD/tools/camera-sim/sightra-camera-sim" --quiet --port "$BENCH_SIM_PORT" \
        >"$bench_scratch/sim.out" 2>&1 &
    bench_sim_pid=$!
    bench_pids+=($!)
    bench_wait_port "$BENCH_SIM_PORT"
}

# Starts the agent in a scratch home and points it at the simulator; sets bench_agent_pid.
bench_start_agent() {
    bench_port_free "$BENCH_AGENT_PORT"
    local home=$bench_scratch/home
    mkdir -p "$home"
    HOME=$home XDG_DATA_HOME=$home/.local/share "${BENCH_AGENT_BINARY:-$BENCH_BUILD/service/shell/sightra-agent}" \
        >"$bench_scratch/agent.out" 2>&1 &
    bench_agent_pid=$!
    bench_pids+=("$bench_agent_pid")
    bench_wait_port "$BENCH_AGENT_PORT"
    local reply
    reply=$(curl -s --max-time 10 -H 'Content-Type: application/json' \
        -d "{\"device_ip\":\"127.0.0.1\",\"device_port\":\"$BENCH_SIM_PORT\"}" \
        "http://127.0.0.1:$BENCH_AGENT_PORT/api/agent/set_config")
    if [ "$reply" != '{"code":0,"data":null}' ]; then
        echo "the agent refused its camera address: $reply" >&2
        exit 1
    fi
}

# CPU time (user + system) used so far by the given processes, in microseconds.
bench_cpu_us() {
    local ticks=0 pid fields
    for pid in "$@"; do
        # The command name may hold blanks: count fields from the closing parenthesis.
        [ -r "/proc/$pid/stat" ] || continue
        fields=($(sed 's/.*) //' "/proc/$pid/stat"))
        ticks=$((ticks + fields[11] + fields[12]))
    done
    echo $((ticks * 1000000 / $(getconf CLK_TCK)))
}

bench_rss_kib() {
    awk '/^VmRSS:/ {print $2}' "/proc/$1/status"
}

# Runs the load client, a fresh connection per request, and prints its line:
# "requests/s p50_ms p99_ms errors non_2xx rounds/s failed_rounds".
# Arguments: port connections seconds then --get PATH or --road.
bench_load() {
    local port=$1 connections=$2 seconds=$3
    shift 3
    "$BENCH_BUILD/tools/load-client/sightra-load" --port "$port" --connections "$connections" \
        --threads "${BENCH_CLIENT_THREADS:-2}" --seconds "$seconds" "$@"
}

# Prints a / b with two decimals.
bench_ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f\n", a / b }'
}

# Starts nginx relaying the camera simulator with no keep-alive on either side, the reference of the
# relay benchmarks; sets nginx_master. Arguments: worker processes, worker connections, the access
# log (a path or "off"), the listen address, and further http-level directives (optional).
bench_start_nginx() {
    local workers=$1 connections=$2 access_log=$3 listen=$4 extra=${5:-}
    bench_port_free "$BENCH_NGINX_PORT"
    mkdir -p "$bench_scratch/nginx/logs"
    cat >"$bench_scratch/nginx/nginx.conf" <<CONF
daemon off;
worker_processes $workers;
user root;
pid $bench_scratch/nginx/nginx.pid;
error_log $bench_scratch/nginx/logs/error.log warn;
events { worker_connections $connections; }
http {
    access_log $access_log;
    client_body_temp_path $bench_scratch/nginx/body;
    proxy_temp_path $bench_scratch/nginx/proxy;
    fastcgi_temp_path $bench_scratch/nginx/fastcgi;
    uwsgi_temp_path $bench_scratch/nginx/uwsgi;
    scgi_temp_path $bench_scratch/nginx/scgi;
    keepalive_timeout 0;
    $extra
    server {
        listen $listen;
        location / {
            proxy_pass http://127.0.0.1:$BENCH_SIM_PORT;
            proxy_http_version 1.0;
        }
    }
}
CONF
    nginx -p "$bench_scratch/nginx" -c "$bench_scratch/nginx/nginx.conf" &
    nginx_master=$!
    bench_pids+=("$nginx_master")
    bench_wait_port "$BENCH_NGINX_PORT"
}
