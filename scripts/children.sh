# Sourced by the scripts that start processes in the background and stop them later.
# shellcheck shell=bash

# PIDs of this shell's children that still run, each with a blank on both sides.
running_children() {
    echo " $(jobs -pr | tr '\n' ' ') "
}

# Sends the signal (a kill option: -TERM, -KILL) to those of the given processes that still run as children
# of this shell, and waits for them. One that ended was reaped already and its PID may have gone to another
# program since (PIDs wrap around within minutes on a busy machine): these scripts run as root, so
# signalling it could stop anything, another script's agent among them.
stop_running_children() {
    local signal=$1 running pid
    shift
    running=$(running_children)
    for pid in "$@"; do
        case $running in *" $pid "*) kill "$signal" "$pid" 2>/dev/null || true ;; esac
    done
    for pid in "$@"; do
        case $running in *" $pid "*) wait "$pid" 2>/dev/null || true ;; esac
    done
}
