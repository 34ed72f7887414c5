#!/usr/bin/env bash
# The benchmarks' clean-up stops only processes that are still its own. A started process ends, its PID
# goes to a bystander of another process tree (in a PID namespace of the test's own, where the next PID
# can be chosen), and the clean-up must leave the bystander running; one that still runs is stopped.
# Needs root for the namespace; skipped (77) otherwise. Each failed check names itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
if [ -z "${BENCH_CLEANUP_TEST_INNER:-}" ]; then
    if [ "$(id -u)" != 0 ]; then
        echo "skipped: a PID namespace needs root"
        exit 77
    fi
    BENCH_CLEANUP_TEST_INNER=1 exec unshare --pid --fork --mount-proc "$0"
fi

# Removed at the end, not by a trap: the cases' subshells would run it as they end.
work=$(mktemp -d)
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# Runs in a subshell of its own, as a benchmark script would: starts a process the way the scripts do,
# lets it end as the case says, hands its PID over, then cleans up.
run_case() {
    local how=$1 pid
    . "$root/scripts/bench/bench_lib.sh"
    bench_scratch=$work/scratch-$how
    mkdir -p "$bench_scratch"
    case $how in
        stopped) sleep 60 & ;;
        crashed) sh -c 'sleep 0.2; exit 3' & ;;
        running) sleep 60 & ;;
    esac
    pid=$!
    bench_pids+=("$pid")
    # shellcheck disable=SC2034 # read by bench_cleanup
    [ "$how" = crashed ] && bench_agent_pid=$pid
    case $how in
        # What till.sh does between its loads: the PID stays in the list.
        stopped) kill -TERM "$pid"; wait "$pid" || true ;;
        # The shell reaps it by itself, and the PID is free.
        crashed) while jobs -pr | grep -qx "$pid"; do sleep 0.05; done ;;
    esac
    echo "$pid" >"$work/freed"
    [ "$how" = running ] || read -r _ <"$work/taken"
    bench_cleanup 2>"$work/cleanup-$how.err"
    echo "$pid" >"$work/pid-$how"
}

mkfifo "$work/freed" "$work/taken"
for how in stopped crashed running; do
    run_case "$how" &
    case_pid=$!
    read -r freed <"$work/freed"
    bystander=""
    if [ "$how" != running ]; then
        # No fork may come between choosing the PID and taking it: only builtins here.
        echo $((freed - 1)) >/proc/sys/kernel/ns_last_pid
        sleep 60 &
        bystander=$!
        [ "$bystander" = "$freed" ] || fail "$how: the bystander got PID $bystander, not the freed $freed"
        echo taken >"$work/taken"
    fi
    wait "$case_pid" || fail "$how: the case itself failed"
    if [ -n "$bystander" ]; then
        kill -0 "$bystander" 2>/dev/null || fail "$how: the clean-up stopped the bystander that got PID $freed"
        kill "$bystander" 2>/dev/null || true
        wait "$bystander" 2>/dev/null || true
    else
        kill -0 "$freed" 2>/dev/null && fail "$how: the clean-up left its running process $freed"
    fi
done

# Only the agent that ended before the clean-up is told of, with its status, and its scratch is kept.
grep -q "ended before the clean-up, exit status 3;" "$work/cleanup-crashed.err" ||
    fail "crashed: no line with the agent's exit status: $(cat "$work/cleanup-crashed.err")"
[ -d "$work/scratch-crashed" ] || fail "crashed: the scratch folder was removed"
for how in stopped running; do
    [ -s "$work/cleanup-$how.err" ] && fail "$how: unexpected clean-up output: $(cat "$work/cleanup-$how.err")"
    [ -d "$work/scratch-$how" ] && fail "$how: the scratch folder was kept"
done
rm -rf "$work"
[ "$failures" -eq 0 ]
