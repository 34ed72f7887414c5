#!/usr/bin/env bash
# A till beside the agent's background work: one point-of-sale client at a till's pace (a round of
# get_result and result_feedback every 200 ms) and three at full speed, first on an idle agent, then
# while each background load runs alone, each on a fresh agent:
#   status    GET /api/agent/status 20 times a second
#   storage   the picture limit dropping 2,000 queued pictures in one monitoring pass
#   upload    a 300 MiB firmware upload through the local API; then, as the reference, the same
#             clients and upload straight to the camera simulator (row "camera"), which shows the
#             camera's own share of the wait
#   backlog   10,000 queued recognitions with pictures draining, 50 per pass, to the monitoring stand-in
#   slow      a monitoring service that answers every call after 20 s
#   backup    template backup tasks from the monitoring service, one after another
#   year      no background work, but the statistics of a station a year in: 400 products sold
#             every day (146,000 daily, 4,800 monthly and 2,000 yearly rows)
#   million   1,000,000 queued recognitions draining, 50 per pass, the queue cap raised to 2,000,000 in
#             the stopped agent's settings; only the oldest 10,000 have pictures (a million files would
#             take longer to write than the whole benchmark, and a run drains far fewer than 10,000)
#   stats     get_statistic (DAYS, every product) called back to back by one client over 1,000,000 daily
#             rows (2,740 products x 365 days); then, as the reference, the same summary run back to back
#             by the sqlite3 command line on the same database (row "sqlite"): the query's own share
# backlog and million also print their delivery rate (backlog recognitions gone per second from the
# set_config that points the agent at the service to the end of the run), million its rate over
# backlog's when both ran.
# Prints per load the till's round p50/p99/max, its p99 over the idle p99 and the full-speed rounds/s.
# Options (environment): BENCH_SECONDS (6 per load), BENCH_LOADS (names above, blank separated),
# BENCH_UPLOAD_MB (300), BENCH_NO_BUILD=1, BENCH_SCRATCH_PARENT (the agent's home: on the disk by
# default), BENCH_TEST_BUILD (a build with tests, for the monitoring stand-in; default build/).
set -euo pipefail
. "$(dirname "$0")/bench_lib.sh"

seconds=${BENCH_SECONDS:-6}
loads=${BENCH_LOADS:-status storage upload backlog slow backup year million stats}
upload_mb=${BENCH_UPLOAD_MB:-300}
test_build=${BENCH_TEST_BUILD:-$bench_root/build}
standin_binary=$test_build/tests/monitoring_standin

bench_init curl sqlite3 node
bench_build
if [ -z "${BENCH_NO_BUILD:-}" ]; then
    [ -d "$bench_root/tests/peers/node_modules" ] ||
        (cd "$bench_root/tests/peers" && npm ci --no-audit --no-fund --loglevel=error)
    [ -f "$test_build/build.ninja" ] ||
        cmake -S "$bench_root" -B "$test_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DSIGHTRA_SEED_CAMERA_ADDRESS=127.0.0.1 >/dev/null
    cmake --build "$test_build" -j2 --target monitoring_standin >/dev/null
fi
bench_start_sim
picture=$bench_scratch/picture.jpg
curl -s --max-time 10 -o "$picture" -d '{}' "http://127.0.0.1:$BENCH_SIM_PORT/api/get_image"
# A full-size camera picture (about 50 KiB): the storage pass's limit then drops nearly all of them.
large_picture=$bench_scratch/large.jpg
{ cat "$picture"; head -c 51200 /dev/zero; } >"$large_picture"

agent_url=http://127.0.0.1:$BENCH_AGENT_PORT
database() { echo "$bench_scratch/home/.local/share/QUORBAL/SightraAgent/service.db"; }

stop_agent() {
    [ -n "${bench_agent_pid:-}" ] || return 0
    kill -TERM "$bench_agent_pid" 2>/dev/null || true
    wait "$bench_agent_pid" 2>/dev/null || true
    bench_agent_pid=""
}

fresh_agent() {
    stop_agent
    rm -rf "$bench_scratch/home"
    bench_start_agent
}

set_config() {
    local reply
    reply=$(curl -s --max-time 30 -H 'Content-Type: application/json' -d "$1" "$agent_url/api/agent/set_config")
    [ "$reply" = '{"code":0,"data":null}' ] || echo "set_config refused: $reply" >&2
}

# Starts the monitoring stand-in with the given options; sets standin_pid, standin_settings and
# exports SSL_CERT_FILE for the next agent.
start_standin() {
    stop_standin
    local out=$bench_scratch/standin.out
    # The previous stand-in's "ready" must not be read as this one's.
    rm -f "$out"
    "$standin_binary" --camera-port "$BENCH_SIM_PORT" "$@" >"$out" 2>&1 &
    standin_pid=$!
    bench_pids+=("$standin_pid")
    bench_wait_line "$out" '^ready$' "$standin_pid" "the monitoring stand-in" || exit 1
    standin_settings=$(sed -n 's/^settings //p' "$out")
    SSL_CERT_FILE=$(sed -n 's/^certificate //p' "$out")
    export SSL_CERT_FILE
}

stop_standin() {
    [ -n "${standin_pid:-}" ] || return 0
    kill -TERM "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
    standin_pid=""
}

# Queues the given number of recognitions in the stopped agent's store, the oldest given number of
# them (all by default) each with a copy of the given picture.
prefill_queue() {
    local count=$1 picture=$2 with_pictures=${3:-$1} folder sized=""
    folder=$(sqlite3 "$(database)" "SELECT value FROM configurations WHERE key = 'product_prediction_data_folder_path'")
    mkdir -p "$folder"
    # An agent that keeps each row's picture size learns it for the rows with a picture (left NULL) at its
    # start; the rows without one are written as that agent records them, with none.
    [ -n "$(sqlite3 "$(database)" "SELECT 1 FROM pragma_table_info('recognition_queue') WHERE name = 'picture_bytes'")" ] &&
        sized=", picture_bytes"
    sqlite3 "$(database)" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $count)
        INSERT INTO recognition_queue (created_at, updated_at, sid, method_of_selection, position_relevance,
            product_code, product_category, product_name, product_weight, response_time_ms$sized)
        SELECT CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, printf('backlog-%07d', i), 'recognition', 'top1', 1001, '',
            '', 0, 12${sized:+, CASE WHEN i <= $with_pictures THEN NULL ELSE 0 END} FROM n;"
    # One tee writes many copies: a process per picture would take longer than the run.
    seq -f "$folder/backlog-%07g.jpg" 1 "$with_pictures" >"$bench_scratch/pictures.list"
    xargs -a "$bench_scratch/pictures.list" sh -c 'tee "$@" <"$0" >/dev/null' "$picture"
}

# A million queued recognitions (the oldest 10,000 with pictures) and a queue cap above them.
prefill_a_million() {
    prefill_queue 1000000 "$picture" 10000
    sqlite3 "$(database)" "UPDATE configurations SET value = '2000000' WHERE key = 'recognition_queue_max_count'"
}

# A fresh agent whose database the given command (with its arguments) filled before its start.
agent_prefilled() {
    fresh_agent
    stop_agent
    "$@"
    # On the disk before the agent starts: the write-out of a million rows would stall the agent's
    # first commits, and it is not the agent's load.
    sync
    bench_start_agent
}

# An agent whose queue holds the given number of recognitions with pictures (the given file).
agent_with_backlog() { agent_prefilled prefill_queue "$1" "$2"; }

statistic_counters="weightings_count, top_1_count, top_2_count, top_3_count, top_4_count, top_5_count,
    processed_with_prediction_count, processed_without_prediction_count, processed_unknown_prediction_count"

# The statement that writes the given number of daily rows: products sold every day of a year.
daily_rows() {
    echo "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $1 - 1)
        INSERT INTO prediction_daily (created_at, updated_at, date, product_id, $statistic_counters)
        SELECT datetime('now', -(i % 365) || ' days'), datetime('now', -(i % 365) || ' days'),
            date('now', -(i % 365) || ' days'), 1000 + i / 365, 3, 2, 1, 0, 0, 0, 3, 0, 0 FROM n;"
}

# Statistics of a year of 400 products sold every day.
prefill_a_year() {
    sqlite3 "$(database)" "$(daily_rows 146000)
        WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4800 - 1)
        INSERT INTO prediction_monthly (created_at, updated_at, date, product_id, $statistic_counters)
        SELECT datetime('now', -(i % 12) || ' months'), datetime('now', -(i % 12) || ' months'),
            date('now', 'start of month', -(i % 12) || ' months'), 1000 + i / 12, 90, 60, 30, 0, 0, 0, 90, 0, 0 FROM n;
        WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2000 - 1)
        INSERT INTO prediction_yearly (created_at, updated_at, date, product_id, $statistic_counters)
        SELECT datetime('now', -(i % 5) || ' years'), datetime('now', -(i % 5) || ' years'),
            date('now', 'start of year', -(i % 5) || ' years'), 1000 + i / 5, 1000, 700, 300, 0, 0, 0, 1000, 0, 0
        FROM n;"
}

# A million daily rows: 2,740 products sold every day of a year.
prefill_a_million_days() { sqlite3 "$(database)" "$(daily_rows 1000000)"; }

# Waits until the agent's log has a line with the text, polling every 0.1 s at most the given times.
wait_for_log() {
    local tries=$2
    until cat "$bench_scratch"/home/.local/share/QUORBAL/SightraAgent/logs/* 2>/dev/null | grep -q "$1"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || { echo "the agent never logged $1" >&2; return 1; }
        sleep 0.1
    done
}

idle_p99=""
# Runs the till and the full-speed clients for the run's length, while "$@" runs in the background
# (after half a second); prints the load's row.
measure() {
    local name=$1 note=$2
    shift 2
    local till_out=$bench_scratch/till.out full_out=$bench_scratch/full.out load_pid=""
    local port=${measure_port:-$BENCH_AGENT_PORT}
    "$BENCH_BUILD/tools/load-client/sightra-load" --port "$port" --road --connections 1 --threads 1 \
        --pace-ms 200 --round-times --seconds "$seconds" >"$till_out" &
    local till_pid=$!
    bench_load "$port" 3 "$seconds" --road >"$full_out" &
    local full_pid=$!
    if [ $# -gt 0 ]; then
        (sleep 0.5 && "$@") >/dev/null 2>&1 &
        load_pid=$!
    fi
    wait "$till_pid" "$full_pid"
    # Each load is bounded: it runs to its end, so that none reaches into the next row (a killed
    # subshell would leave its curl running, and the camera parsing its upload under the next load).
    [ -n "$load_pid" ] && { wait "$load_pid" 2>/dev/null || true; }
    local rounds p50 p99 max failed full_rounds
    read -r rounds p50 p99 max failed <"$till_out"
    read -r _ _ _ _ _ full_rounds _ <"$full_out"
    [ -z "$idle_p99" ] && idle_p99=$p99
    printf '%-8s %7s %8s %8s %9s %8s %6s %7s  %s\n' "$name" "$rounds" "$p50" "$p99" "$max" \
        "$(bench_ratio "$p99" "$idle_p99")" "$failed" "$full_rounds" "$note"
}

status_load() {
    "$BENCH_BUILD/tools/load-client/sightra-load" --port "$BENCH_AGENT_PORT" --get /api/agent/status \
        --connections 1 --threads 1 --pace-ms 50 --seconds "$seconds"
}

upload_load() { # [base URL: the agent's by default]
    curl -s --max-time 60 -o "$bench_scratch/upload.reply" -F "file=@$bench_scratch/upload.evo" \
        "${1:-$agent_url}/api/offline_upgrade"
}

# Runs the given command again and again until the run's end (at most 10,000 times); the number of
# runs and the mean run go to stats.out.
back_to_back() {
    local calls=0 start end
    start=$(date +%s.%N)
    end=$(awk -v s="$start" -v n="$seconds" 'BEGIN { printf "%.3f", s + n - 0.5 }')
    while [ "$calls" -lt 10000 ] && awk -v e="$end" -v t="$(date +%s.%N)" 'BEGIN { exit !(t < e) }'; do
        "$@" >/dev/null
        calls=$((calls + 1))
    done
    awk -v c="$calls" -v s="$start" -v t="$(date +%s.%N)" 'BEGIN { printf "%d %.0f\n", c, (t - s) * 1000 / c }' \
        >"$bench_scratch/stats.out"
}

# get_statistic over every product and day.
statistic_call() {
    curl -s --max-time 30 -H 'Content-Type: application/json' -d '{"requestType":"DAYS"}' \
        "$agent_url/api/agent/get_statistic"
}

# The reference: the same summary through the sqlite3 command line, on the same cores.
statistic_sql() {
    sqlite3 -cmd ".timeout 5000" "$(database)" "SELECT product_id, SUM(weightings_count), SUM(top_1_count),
        SUM(top_2_count), SUM(top_3_count), SUM(top_4_count), SUM(top_5_count), SUM(processed_with_prediction_count),
        SUM(processed_without_prediction_count), SUM(processed_unknown_prediction_count) FROM prediction_daily
        WHERE date BETWEEN '2000-00-00' AND date('now') GROUP BY product_id ORDER BY product_id"
}

# Points the agent at the monitoring stand-in and notes when, for the delivery rate.
delivery_load() {
    date +%s.%N >"$bench_scratch/delivery.start"
    set_config "$standin_settings"
}

# Backlog recognitions (of the given prefill) delivered per second since delivery_load.
delivery_rate() {
    local prefilled=$1 left now
    now=$(date +%s.%N)
    left=$(sqlite3 -cmd ".timeout 5000" "$(database)" \
        "SELECT count(*) FROM recognition_queue WHERE sid >= 'backlog-' AND sid < 'backlog.'")
    awk -v d="$((prefilled - left))" -v s="$(cat "$bench_scratch/delivery.start")" -v t="$now" \
        'BEGIN { printf "%.1f\n", d / (t - s) }'
}

queued() { sqlite3 -cmd ".timeout 5000" "$(database)" 'SELECT count(*) FROM recognition_queue' 2>/dev/null || echo "?"; }

dropped_pictures() {
    curl -s --max-time 10 "$agent_url/api/agent/status" |
        sed -n 's/.*"dropped":{[^}]*"pictures":\([0-9]*\).*/\1/p'
}

printf 'a till (1 client, a round every 200 ms) and 3 full-speed clients, %s s per load, agent home on %s (%s)\n' \
    "$seconds" "$BENCH_SCRATCH_PARENT" "$(stat -f -c %T "$BENCH_SCRATCH_PARENT")"
printf '%-8s %7s %8s %8s %9s %8s %6s %7s  %s\n' load rounds "p50 ms" "p99 ms" "max ms" "p99/idle" failed \
    "full/s" note

fresh_agent
bench_load "$BENCH_AGENT_PORT" 2 1 --road >/dev/null
measure idle ""

for load in $loads; do
    case $load in
    status)
        fresh_agent
        measure status "20 status calls/s" status_load
        ;;
    storage)
        start_standin --refuse-recognitions
        agent_with_backlog 2000 "$large_picture"
        set_config "$standin_settings"
        sleep 1
        measure storage "picture limit 1 MiB over 2000 queued pictures" \
            set_config '{"recognition_images_max_mb":1}'
        stop_standin
        echo "         dropped pictures: $(dropped_pictures)"
        ;;
    upload)
        if [ ! -f "$bench_scratch/upload.evo" ]; then
            head -c "$((upload_mb * 1024 * 1024))" /dev/urandom >"$bench_scratch/upload.evo"
            # On the disk before the agent starts: the file is the client's, its write-out is not the agent's load.
            sync "$bench_scratch/upload.evo"
        fi
        fresh_agent
        measure upload "$upload_mb MiB offline_upgrade" upload_load
        echo "         upload reply: $(head -c 100 "$bench_scratch/upload.reply" 2>/dev/null)"
        # The camera's operation of the upload above ends within its steps (1 s each).
        sleep 6
        measure_port=$BENCH_SIM_PORT measure camera "the same, clients and upload straight to the camera" \
            upload_load "http://127.0.0.1:$BENCH_SIM_PORT"
        echo "         upload reply: $(head -c 100 "$bench_scratch/upload.reply" 2>/dev/null)"
        ;;
    backlog)
        start_standin
        agent_with_backlog 10000 "$picture"
        measure backlog "10000 queued, 50 per pass" delivery_load
        backlog_rate=$(delivery_rate 10000)
        echo "         delivered/s: $backlog_rate; still queued afterwards: $(queued)"
        stop_standin
        ;;
    slow)
        start_standin --delay-ms 20000
        fresh_agent
        measure slow "every service call answered after 20 s" set_config "$standin_settings"
        stop_standin
        ;;
    backup)
        # Tasks are fetched only while no recognition waits: the first starts before the clients do.
        start_standin --backup-tasks 50
        fresh_agent
        set_config "$standin_settings"
        wait_for_log 'export_template' 300
        measure backup "template backup tasks"
        stop_standin
        echo "         backups uploaded: $(cat "$bench_scratch"/home/.local/share/QUORBAL/SightraAgent/logs/* |
            grep -c 'evo-file was uploaded')"
        ;;
    year)
        agent_prefilled prefill_a_year
        measure year "400 products x 365 days of statistics"
        ;;
    million)
        start_standin
        agent_prefilled prefill_a_million
        measure million "1000000 queued, 50 per pass" delivery_load
        million_rate=$(delivery_rate 1000000)
        echo "         delivered/s: $million_rate${backlog_rate:+; over backlog: $(bench_ratio "$million_rate" "$backlog_rate")}"
        stop_standin
        ;;
    stats)
        agent_prefilled prefill_a_million_days
        measure stats "get_statistic back to back over 1000000 daily rows" back_to_back statistic_call
        read -r calls mean_ms <"$bench_scratch/stats.out"
        echo "         get_statistic calls: $calls, mean $mean_ms ms"
        measure sqlite "the same summary by the sqlite3 command line, back to back" back_to_back statistic_sql
        read -r calls mean_ms <"$bench_scratch/stats.out"
        echo "         sqlite3 runs: $calls, mean $mean_ms ms"
        ;;
    *)
        echo "unknown load: $load" >&2
        exit 2
        ;;
    esac
    unset SSL_CERT_FILE
done
stop_agent
