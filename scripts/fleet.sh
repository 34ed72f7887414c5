#!/usr/bin/env bash
# The clean-up and the driver's functions are called through trap and another shell.
# shellcheck disable=SC2317
# A fleet of stations against one monitoring service that sheds load, through an outage of that
# service: scripts/fleet.sh [agents] [minutes]   (defaults: 200 agents, 3 minutes before the outage)
#
# Every agent runs in a network namespace of its own with its own camera simulator on its loopback
# and a veth to a bridge in one more namespace, the hub, which holds the monitoring stand-in
# (10.77.0.1, HTTPS) and the point-of-sale driver (10.77.0.2). Nothing here touches this machine's
# own network: all addresses are 10.77.0.0/16 inside the namespaces this script creates and removes
# on exit (also on Ctrl-C and on failure), with the processes and the scratch folder.
#
# The driver plays one get_result + result_feedback round per agent every FLEET_ROUND_SECONDS,
# spread over the agents, until the outage ends. The outage takes the service's address off the
# hub: the service is unreachable (no reply at all, as when a network path goes), not refusing.
# After it the run waits until every agent's queue is empty (at most FLEET_DRAIN_MINUTES), stops
# the agents and compares what each acknowledged with what the service accepted, what the agent
# set aside as refused and what is still queued. Exits 1 when an acknowledged recognition is lost.
#
# Environment:
#   FLEET_AGENT           agent binary (default build/service/shell/sightra-agent)
#   FLEET_BUILD           build with the camera simulator and tests/monitoring_standin (default build)
#   FLEET_OUTAGE_MINUTES  5        FLEET_DRAIN_MINUTES  15
#   FLEET_CAPACITY        requests per second the service takes (default: 3 per 20 agents, at least 5)
#   FLEET_RETRY_AFTER     seconds in the 503's Retry-After beyond the capacity (10)
#   FLEET_ROUND_SECONDS   time between two rounds at one agent (60)
#   FLEET_SPREAD_SECONDS  the agents are configured one after another over this time (20)
#   FLEET_RECOGNITIONS_PER_PASS  monitoring_recognitions_per_pass of the agents (default: theirs)
#   FLEET_RESULTS         folder for the per-second counts and the summary (default build/fleet-<time>)
#   FLEET_SCRATCH_PARENT  where the agents' homes go (default /tmp), FLEET_KEEP=1 keeps them
# The agents keep their default monitoring interval (20 s) and recognitions per pass (1). Pictures
# are not sent to a file storage (recognition_image_sending_enable off): the run is about the
# monitoring service. Needs root (ip netns), curl and sqlite3.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=bench/bench_lib.sh
. "$root/scripts/bench/bench_lib.sh"
agents=${1:-200}
before_minutes=${2:-3}
outage_minutes=${FLEET_OUTAGE_MINUTES:-5}
drain_minutes=${FLEET_DRAIN_MINUTES:-15}
round_seconds=${FLEET_ROUND_SECONDS:-60}
retry_after=${FLEET_RETRY_AFTER:-10}
capacity=${FLEET_CAPACITY:-$((agents * 3 / 20 > 5 ? agents * 3 / 20 : 5))}
build=${FLEET_BUILD:-$root/build}
agent_binary=${FLEET_AGENT:-$build/service/shell/sightra-agent}
standin_binary=$build/tests/monitoring_standin
sim_binary=$build/tools/camera-sim/sightra-camera-sim
results=${FLEET_RESULTS:-$root/build/fleet-$(date -u +%Y%m%dT%H%M%SZ)}

case "$agents$before_minutes$outage_minutes$drain_minutes$round_seconds${FLEET_RECOGNITIONS_PER_PASS:-}" in
*[!0-9.]*) echo "usage: $0 [agents] [minutes before the outage]" >&2; exit 2 ;;
esac
if [ "$agents" -lt 1 ] || [ "$agents" -gt 5000 ]; then echo "agents: 1 to 5000" >&2; exit 2; fi
[ "$(id -u)" -eq 0 ] || { echo "needs root for ip netns" >&2; exit 2; }
for tool in ip curl sqlite3 awk; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
for binary in "$agent_binary" "$standin_binary" "$sim_binary"; do
    [ -x "$binary" ] || { echo "missing $binary (build the targets sightra-agent, sightra-camera-sim, monitoring_standin)" >&2; exit 2; }
done

prefix=fleet$$
hub=$prefix-hub
service_ip=10.77.0.1
driver_ip=10.77.0.2
camera_port=8080
agent_port=5555
namespaces=()
pids=()
scratch=""

cleanup() {
    local pid namespace
    trap - EXIT INT TERM
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    # Whatever else runs in our namespaces (a driver's curl) was started by this script too.
    for namespace in "${namespaces[@]}"; do
        for pid in $(ip netns pids "$namespace" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null || true; done
    done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    for namespace in "${namespaces[@]}"; do
        for pid in $(ip netns pids "$namespace" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
        ip netns del "$namespace" 2>/dev/null || true
    done
    if [ -n "$scratch" ] && [ -z "${FLEET_KEEP:-}" ]; then rm -rf "$scratch"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$results"
scratch=$(mktemp -d "${FLEET_SCRATCH_PARENT:-/tmp}/fleet-run-XXXXXX")
log() { printf '%s %s\n' "$(date -u +%H:%M:%S)" "$*" | tee -a "$results/summary.txt"; }
agent_ns() { echo "$prefix-a$1"; }
agent_ip() { echo "10.77.$((($1 - 1) / 250 + 1)).$((($1 - 1) % 250 + 1))"; }
device_id() { printf 'fleet-%04d' "$1"; }
agent_home() { echo "$scratch/a$1"; }
database() { echo "$(agent_home "$1")/.local/share/QUORBAL/SightraAgent/service.db"; }

log "fleet: $agents agents ($agent_binary), $before_minutes min, then a $outage_minutes min outage;" \
    "capacity $capacity requests/s, Retry-After $retry_after s; a round per agent every $round_seconds s"

# The hub: a bridge holding the driver's address and, as a host address of its own, the service's.
ip netns add "$hub"
namespaces+=("$hub")
ip -n "$hub" link set lo up
ip -n "$hub" link add br0 type bridge
ip -n "$hub" addr add "$driver_ip/16" dev br0
ip -n "$hub" addr add "$service_ip/32" dev br0
ip -n "$hub" link set br0 up

for i in $(seq 1 "$agents"); do
    ns=$(agent_ns "$i")
    ip netns add "$ns"
    namespaces+=("$ns")
    ip -n "$ns" link set lo up
    ip -n "$hub" link add "v$i" type veth peer name eth0 netns "$ns"
    ip -n "$hub" link set "v$i" master br0 up
    ip -n "$ns" addr add "$(agent_ip "$i")/16" dev eth0
    ip -n "$ns" link set eth0 up
done
log "namespaces up"

standin_out=$scratch/standin.out
counts=$results/counts.csv
ip netns exec "$hub" "$standin_binary" --camera-port "$camera_port" --listen "$service_ip" --threads 16 \
    --any-device --no-storage --capacity "$capacity" --retry-after "$retry_after" --counts "$counts" \
    >"$standin_out" 2>&1 &
standin_pid=$!
pids+=("$standin_pid")
bench_wait_line "$standin_out" '^ready$' "$standin_pid" "the monitoring stand-in" 600 || exit 1
read -r _ service_address service_port < <(grep '^service ' "$standin_out")
certificate=$(sed -n 's/^certificate //p' "$standin_out")

agent_pids=()
for i in $(seq 1 "$agents"); do
    ns=$(agent_ns "$i")
    home=$(agent_home "$i")
    mkdir -p "$home"
    ip netns exec "$ns" "$sim_binary" --quiet --port "$camera_port" >"$home/sim.out" 2>&1 &
    pids+=($!)
    ip netns exec "$ns" env HOME="$home" XDG_DATA_HOME="$home/.local/share" SSL_CERT_FILE="$certificate" \
        "$agent_binary" >"$home/agent.out" 2>&1 &
    pids+=($!)
    agent_pids+=($!)
done

configure() {
    local i=$1 ns tries=600 reply settings
    ns=$(agent_ns "$i")
    until ip netns exec "$ns" curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$agent_port/api/agent/status"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || { echo "agent $i never answered" >&2; return 1; }
        sleep 0.1
    done
    settings=$(printf '{"device_ip":"127.0.0.1","device_port":"%s","monitoring_service_address":"%s",%s,%s,%s,%s}' \
        "$camera_port" "$service_address" "\"monitoring_service_port\":\"$service_port\"" \
        '"quorbal_monitoring_client_secret":"station-client-secret"' \
        "\"quorbal_monitoring_device_id\":\"$(device_id "$i")\"" '"recognition_image_sending_enable":false')
    if [ -n "${FLEET_RECOGNITIONS_PER_PASS:-}" ]; then
        settings="${settings%\}},\"monitoring_recognitions_per_pass\":$FLEET_RECOGNITIONS_PER_PASS}"
    fi
    reply=$(ip netns exec "$ns" curl -s --max-time 30 -H 'Content-Type: application/json' -d "$settings" \
        "http://127.0.0.1:$agent_port/api/agent/set_config")
    [ "$reply" = '{"code":0,"data":null}' ] || { echo "agent $i refused its settings: $reply" >&2; return 1; }
}
# Stations of a shop chain were switched on at unrelated times: their passes are spread over one
# interval, whatever the agent does about it itself.
spread_ms=$((${FLEET_SPREAD_SECONDS:-20} * 1000))
configure_start=$(($(date +%s%N) / 1000000))
for i in $(seq 1 "$agents"); do
    due=$((configure_start + (i - 1) * spread_ms / agents))
    now=$(($(date +%s%N) / 1000000))
    [ "$due" -le "$now" ] || sleep "$(((due - now) / 1000)).$(printf '%03d' $(((due - now) % 1000)))"
    configure "$i"
done
log "agents configured; load $(cut -d' ' -f1-3 /proc/loadavg)"

# One round at one agent, from the hub: the recognition's sid goes to the acknowledged list only
# when the agent answered the feedback with code 0.
pos_round() {
    local agent=$1 address=$2 acks=$3 failures=$4 result sid id reply
    result=$(curl -s --max-time 15 "http://$address:5555/api/get_result") || true
    sid=$(printf '%s' "$result" | sed -n 's/.*"sid":"\([^"]*\)".*/\1/p')
    id=$(printf '%s' "$result" | sed -n 's/.*"items":\[{"id":"\([^"]*\)".*/\1/p')
    if [ -z "$sid" ] || [ -z "$id" ]; then
        printf '%s get_result %s\n' "$agent" "${result:0:200}" >>"$failures"
        return 0
    fi
    reply=$(curl -s --max-time 15 -H 'Content-Type: application/json' \
        -d "{\"sid\":\"$sid\",\"id\":\"$id\",\"method_of_selection\":\"recognition\"}" \
        "http://$address:5555/api/result_feedback") || true
    if [ "$reply" = '{"code":0,"data":null}' ]; then
        printf '%s %s\n' "$agent" "$sid" >>"$acks"
    else
        printf '%s result_feedback %s %s\n' "$agent" "$sid" "${reply:0:200}" >>"$failures"
    fi
}

# Rounds spread evenly: agent after agent, one every round_seconds / agents, until the given time.
pos_driver() {
    local agents=$1 round_seconds=$2 until=$3 acks=$4 failures=$5 i=0 gap
    gap=$(awk -v r="$round_seconds" -v n="$agents" 'BEGIN { printf "%.3f", r / n }')
    while [ "$(date +%s)" -lt "$until" ]; do
        i=$((i % agents + 1))
        pos_round "$(device_id "$i")" "$(agent_ip "$i")" "$acks" "$failures" &
        sleep "$gap"
    done
    wait
}

acks=$results/acknowledged.txt
failures=$results/driver-failures.txt
: >"$acks"
: >"$failures"
started=$(date +%s)
outage_start=$((started + before_minutes * 60))
outage_end=$((outage_start + outage_minutes * 60))
ip netns exec "$hub" bash -c "$(declare -f pos_round pos_driver device_id agent_ip); pos_driver $agents \
    $round_seconds $outage_end $acks $failures" &
driver_pid=$!
pids+=("$driver_pid")

# Per second, what the service saw: received, refused, recognitions accepted.
# (a shell loop: awk may wait for a full buffer of input before its first line)
tail --pid="$standin_pid" -n +1 -F "$counts" 2>/dev/null | while IFS=, read -r second received refused accepted; do
    printf 't=%+5ds received %4d refused %4d accepted %4d\n' $((second - started)) "$received" "$refused" "$accepted"
done &
printer_pid=$!
pids+=("$printer_pid")

sleep_until() { local now; now=$(date +%s); [ "$1" -le "$now" ] || sleep $(($1 - now)); }
queued_total() {
    local i total=0 n
    for i in $(seq 1 "$agents"); do
        n=$(sqlite3 -cmd ".timeout 5000" "$(database "$i")" 'SELECT count(*) FROM recognition_queue' 2>/dev/null) || n=0
        total=$((total + n))
    done
    echo "$total"
}
# Passes that failed in a row, summed over the agents, from each agent's status route: read at the
# end of the outage it counts the probes the fleet sent into it (a failing pass stops at its first
# request that finds no service).
failed_passes_total() {
    local i addresses=()
    for i in $(seq 1 "$agents"); do addresses+=("$(agent_ip "$i")"); done
    # shellcheck disable=SC2016 # expanded by the shell in the hub
    ip netns exec "$hub" bash -c '
        total=0
        for address in "$@"; do
            n=$(curl -s --max-time 5 "http://$address:5555/api/agent/status" |
                sed -n "s/.*\"consecutiveFailures\":\([0-9]*\).*/\1/p")
            total=$((total + ${n:-0}))
        done
        echo "$total"' _ "${addresses[@]}"
}
memory_mib() { # resident memory of the agents
    local pid kib=0
    for pid in "${agent_pids[@]}"; do
        kib=$((kib + $(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)))
    done
    echo $((kib / 1024))
}

# The figures are read after each switch: reading 200 databases on a busy machine takes seconds.
sleep_until "$outage_start"
ip -n "$hub" addr del "$service_ip/32" dev br0
outage_start=$(date +%s)
outage_end=$((outage_start + outage_minutes * 60))
log "outage starts: $service_ip leaves the hub; queued $(queued_total); load $(cut -d' ' -f1-3 /proc/loadavg);" \
    "agents' memory $(memory_mib) MiB"
sleep_until "$outage_end"
probed_for=$(($(date +%s) - outage_start))
probes=$(failed_passes_total)
ip -n "$hub" addr add "$service_ip/32" dev br0
outage_end=$(date +%s)
log "outage ends; queued $(queued_total); load $(cut -d' ' -f1-3 /proc/loadavg)"
log "probes during the outage: $probes failed passes in $probed_for s"
wait "$driver_pid" || true

drain_deadline=$((outage_end + drain_minutes * 60))
drained=""
while [ "$(date +%s)" -lt "$drain_deadline" ]; do
    queued=$(queued_total)
    if [ "$queued" -eq 0 ] && [ "$(date +%s)" -ge $((outage_end + 60)) ]; then
        drained=$(date +%s)
        break
    fi
    sleep 10
done
if [ -n "$drained" ]; then log "queues empty; load $(cut -d' ' -f1-3 /proc/loadavg)"; else log "queues not empty at the drain time-out"; fi

for pid in "${agent_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
for pid in "${agent_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
kill -TERM "$standin_pid"
wait "$standin_pid" || true
sleep 1
kill "$printer_pid" 2>/dev/null || true

# What became of each acknowledged recognition: keys are "device sid".
delivered=$scratch/delivered.txt
rejected=$scratch/rejected.txt
queued=$scratch/queued.txt
sed -n 's/^delivered //p' "$standin_out" >"$delivered"
: >"$rejected"
: >"$queued"
for i in $(seq 1 "$agents"); do
    db=$(database "$i")
    sqlite3 "$db" 'SELECT sid FROM recognition_queue' | sed "s/^/$(device_id "$i") /" >>"$queued"
    if [ -n "$(sqlite3 "$db" "SELECT name FROM sqlite_master WHERE name = 'rejected_recognitions'")" ]; then
        sqlite3 "$db" 'SELECT sid FROM rejected_recognitions' | sed "s/^/$(device_id "$i") /" >>"$rejected"
    fi
done
grep -h 'refused connections' "$standin_out" >>"$results/summary.txt" || true

status=0
awk -v delivered="$delivered" -v rejected="$rejected" -v queued="$queued" -v acks="$acks" \
    -v counts="$counts" -v outage_start="$outage_start" -v outage_end="$outage_end" \
    -v drained="$drained" -v drain_deadline="$drain_deadline" -v probes="$probes" -v probed_for="$probed_for" '
    FILENAME == delivered { seen[$1 " " $2]++; next }
    FILENAME == rejected { refused[$1 " " $2] = 1; next }
    FILENAME == queued { waiting[$1 " " $2] = 1; next }
    FILENAME == acks { acked[$1 " " $2] = 1; next }
    FILENAME == counts {
        split($0, f, ",")  # second, received, refused, recognitions accepted
        t = f[1]
        if (t < outage_start && t >= outage_start - 60) { nominal += f[2]; nominal_n++ }
        if (t >= outage_end && t < outage_end + 60 && f[2] > peak) { peak = f[2]; peak_at = t - outage_end }
        if (t >= outage_end && f[4] > 0) last_accept = t
        refused_total += f[3]
        if (t >= outage_end) refused_after += f[3]
        next
    }
    END {
        for (k in acked) {
            n_acked++
            in_delivered = (k in seen); in_rejected = (k in refused); in_queue = (k in waiting)
            if (in_delivered) n_delivered++
            if (in_rejected) n_rejected++
            if (in_queue) n_queued++
            if (in_delivered && in_rejected) both++
            if (!in_delivered && !in_rejected && !in_queue) missing++
        }
        for (k in seen) { if (!(k in acked)) unacked++; if (seen[k] > 1) duplicates += seen[k] - 1 }
        lost = n_acked - n_delivered - n_rejected - n_queued
        rate = nominal_n ? nominal / nominal_n : 0
        printf "acknowledged %d\ndelivered %d\nrejected %d\nstill queued %d\nlost %d\n", n_acked, n_delivered, n_rejected, n_queued, lost
        printf "acknowledged but nowhere %d; delivered and rejected %d; delivered twice %d; delivered without an acknowledgement %d\n", missing, both, duplicates, unacked
        printf "nominal rate (mean of the last minute before the outage) %.1f requests/s\n", rate
        printf "probe rate during the outage %.2f requests/s (%d failed passes in %d s), %.2f x nominal\n", probes / probed_for, probes, probed_for, rate ? probes / probed_for / rate : 0
        printf "peak rate in the first minute after the outage %d requests/s (at +%d s), %.1f x nominal\n", peak, peak_at, rate ? peak / rate : 0
        printf "refused with 503 + Retry-After: %d in the run, %d after the outage\n", refused_total, refused_after
        if (drained != "") printf "drained %d s after the outage (last recognition accepted at +%d s)\n", drained - outage_end, last_accept - outage_end
        else printf "not drained %d s after the outage\n", drain_deadline - outage_end
        exit (lost != 0 || missing != 0) ? 1 : 0
    }' "$delivered" "$rejected" "$queued" "$acks" "$counts" | tee -a "$results/summary.txt" || status=$?
log "driver failures: $(wc -l <"$failures"); results in $results"
exit "$status"
