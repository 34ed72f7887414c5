#!/usr/bin/env bash
# Damages one random page of a station's database at a time and starts the agent on it: how often it came
# up and served, and how much of the queued recognitions and the settings the set-aside and salvage kept.
# The database holds the seeded settings (five of them changed, as on a station in use) and 1,000 queued
# recognitions of five candidates each; each trial
# overwrites one 4 KiB page with random bytes. Not part of the test suite.
# Usage (root: it runs in a network namespace of its own, loopback only; needs sqlite3 and python3):
#   scripts/salvage-trial.sh [trials] [agent binary]     (100; build/service/shell/sightra-agent)
# Prints one line per trial and the table; per-trial figures also in $SALVAGE_RESULTS (default
# build/salvage-<time>.csv). SALVAGE_PAGE=N damages that page in every trial; SALVAGE_KEEP=1 keeps the
# scratch folder (SALVAGE_SCRATCH names it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
trials=${1:-100}
agent=$(realpath "${2:-$root/build/service/shell/sightra-agent}")
results=${SALVAGE_RESULTS:-$root/build/salvage-$(date -u +%Y%m%dT%H%M%SZ).csv}
if [ -z "${SALVAGE_TRIAL_ISOLATED:-}" ]; then
    SALVAGE_TRIAL_ISOLATED=1 SALVAGE_RESULTS=$results exec "$root/scripts/private-network.sh" "$0" "$trials" "$agent"
fi
command -v sqlite3 >/dev/null || { echo "sqlite3 is needed (apt-get install sqlite3)" >&2; exit 2; }

scratch=${SALVAGE_SCRATCH:-$(mktemp -d)}
agent_pid=
. "$root/scripts/children.sh"
cleanup() {
    # An agent that did not come up on its damaged database may have ended by itself.
    if [ -n "$agent_pid" ]; then stop_running_children -KILL "$agent_pid"; fi
    wait 2>/dev/null || true
    [ -n "${SALVAGE_KEEP:-}" ] || rm -rf "$scratch"
}
trap cleanup EXIT
# A rebuild during the run must not swap the program under the trials.
cp "$agent" "$scratch/sightra-agent"
agent=$scratch/sightra-agent

data_of() { echo "$1/.local/share/QUORBAL/SightraAgent"; }
status() { curl -s --max-time 1 http://127.0.0.1:5555/api/agent/status; }
# Starts the agent in the home; sets came_up to the seconds until its status route answered, or "none"
# after 10 s.
start_agent() {
    local home=$1 started
    started=$(date +%s.%N)
    HOME=$home XDG_DATA_HOME=$home/.local/share "$agent" >/dev/null 2>&1 &
    agent_pid=$!
    came_up=none
    for _ in $(seq 200); do
        if [ -n "$(status)" ]; then
            came_up=$(python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.2f}')" \
                "$started" "$(date +%s.%N)")
            return
        fi
        sleep 0.05
    done
}
stop_agent() {
    stop_running_children -TERM "$agent_pid"
    agent_pid=
}

# The reference station: the agent's own migrations and seeds, then the queue filled.
reference=$scratch/reference
mkdir -p "$reference"
start_agent "$reference"
[ "$came_up" != none ] || { echo "the agent did not start on a new database" >&2; exit 1; }
stop_agent
sqlite3 "$(data_of "$reference")/service.db" <<'SQL'
-- A station's own settings, so that settings that fell back to their seeds do not count as kept.
UPDATE configurations SET value = CASE key
    WHEN 'device_ip' THEN '127.0.0.42' WHEN 'device_port' THEN '8080'
    WHEN 'quorbal_monitoring_device_id' THEN 'station-0042' WHEN 'monitoring_request_frequency' THEN '30000'
    WHEN 'admin_allowed_hosts' THEN '192.168.1.20' END
WHERE key IN ('device_ip', 'device_port', 'quorbal_monitoring_device_id', 'monitoring_request_frequency',
              'admin_allowed_hosts');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
INSERT INTO recognition_queue (created_at, updated_at, sid, method_of_selection, position_relevance, product_code,
                               product_category, product_name, product_weight, response_time_ms, image_url)
SELECT 1767000000 + i, 1767000000 + i, printf('%032x', i), 'recognition', 'top1', 1000 + i % 50, 'fruit',
       'product ' || i, 0.25 + i / 1000.0, 40 + i % 30, NULL FROM n;
INSERT INTO recognition_values (created_at, updated_at, product_code, product_category, product_name, product_rate, rid, top)
SELECT q.created_at, q.created_at, CAST(q.product_code + t.top AS TEXT), 'fruit', 'candidate', 1.0 / t.top, q.id, t.top
FROM recognition_queue q, (SELECT 1 AS top UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL SELECT 5) t;
SQL
reference_db=$(data_of "$reference")/service.db
pages=$(( $(stat -c %s "$reference_db") / 4096 ))
settings=$(sqlite3 "$reference_db" "SELECT COUNT(*) FROM configurations")
echo "reference: $pages pages, 1000 queued recognitions, $settings settings" >&2

echo "trial,page,came_up_seconds,recovered,queue_rows_kept,recognitions_kept,settings_kept" > "$results"
for trial in $(seq "$trials"); do
    home=$scratch/trial-$trial
    cp -a "$reference" "$home"
    page=${SALVAGE_PAGE:-$(shuf -i 1-"$pages" -n 1)}
    dd if=/dev/urandom of="$(data_of "$home")/service.db" bs=4096 seek=$((page - 1)) count=1 conv=notrunc status=none
    start_agent "$home"
    recovered=none
    if [ "$came_up" != none ]; then
        recovered=$(status | python3 -c 'import json,sys; r=json.load(sys.stdin)["data"]["database"]["recovered"]; print(r or "none")')
    fi
    stop_agent
    db=$(data_of "$home")/service.db
    # Rows equal to the reference's, compared column by column: a salvaged row that came out garbled does not count.
    kept=$(sqlite3 "$db" "ATTACH '$reference_db' AS ref;
        SELECT (SELECT COUNT(*) FROM recognition_queue q JOIN ref.recognition_queue r USING (id) WHERE q.sid = r.sid)
          || ',' ||
               (SELECT COUNT(*) FROM recognition_queue q JOIN ref.recognition_queue r USING (id)
                WHERE q.sid = r.sid AND q.product_code = r.product_code AND q.product_name = r.product_name
                  AND q.product_weight = r.product_weight AND q.created_at = r.created_at
                  AND (SELECT COUNT(*) FROM recognition_values v JOIN ref.recognition_values w USING (rid, top)
                       WHERE v.rid = q.id AND v.product_code = w.product_code AND v.product_rate = w.product_rate) = 5)
          || ',' ||
               (SELECT COUNT(*) FROM configurations c JOIN ref.configurations d USING (key)
                WHERE c.value = d.value AND c.type = d.type);" 2>/dev/null || echo "0,0,0")
    echo "$trial,$page,$came_up,\"$recovered\",$kept" >> "$results"
    echo "trial $trial: page $page, came up: $came_up s, ${recovered}, kept (queue rows, whole recognitions, settings): $kept" >&2
    # A trial that did not come up, or took long, is kept for a look at its log and files.
    if [ "$came_up" = none ] || python3 -c "import sys; sys.exit(float(sys.argv[1]) <= 2)" "$came_up"; then
        cp -a "$home" "${results%.csv}-trial-$trial"
        echo "  kept in ${results%.csv}-trial-$trial" >&2
    fi
    [ -n "${SALVAGE_KEEP:-}" ] || rm -rf "$home"
done

python3 - "$results" "$settings" <<'PY'
import csv, statistics, sys
rows = list(csv.DictReader(open(sys.argv[1])))
settings = int(sys.argv[2])
up = [r for r in rows if r["came_up_seconds"] != "none"]
rows_kept = [int(r["queue_rows_kept"]) / 1000 * 100 for r in rows]
rec = [int(r["recognitions_kept"]) / 1000 * 100 for r in rows]
sets = [int(r["settings_kept"]) / settings * 100 for r in rows]
times = [float(r["came_up_seconds"]) for r in up]
detected = sum(1 for r in rows if r["recovered"] != "none")
print()
print("| trials | came up | damage detected and set aside | queued rows kept: median / worst | "
      "recognitions kept whole (row and its 5 candidates): median / worst | settings kept: median / worst | "
      "start: median / longest |")
print("|---|---|---|---|---|---|---|")
print(f"| {len(rows)} | {len(up)} ({len(up) / len(rows) * 100:.0f} %) | {detected} | "
      f"{statistics.median(rows_kept):.1f} % / {min(rows_kept):.1f} % | "
      f"{statistics.median(rec):.1f} % / {min(rec):.1f} % | {statistics.median(sets):.1f} % / {min(sets):.1f} % | "
      f"{statistics.median(times) if times else 0:.2f} s / {max(times) if times else 0:.2f} s |")
print(f"per trial: {sys.argv[1]}")
PY
