# What the scripts that run Windows programs under Wine share; sourced, after `set -euo pipefail`.
# wineIsolated re-runs the calling script in a network namespace of its own where the system allows
# it, so that the agent's fixed port meets nothing else on the machine; wineDisplay starts a private
# Xvfb (a desktop for the tray); winePrefix makes a prefix once and keeps its Wine server up. Whatever
# they start is ended when the script ends, also on an interrupt.

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
# No Mono or Gecko download prompts, and no menu entries of installed programs in the Linux desktop.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

wine_session_prefixes=()
wine_session_xvfb=""
wine_session_work=""
wineSessionEnd() {
  for prefix in "${wine_session_prefixes[@]}"; do WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null || true; done
  [ -z "$wine_session_xvfb" ] || kill "$wine_session_xvfb" 2>/dev/null || true
  [ -z "$wine_session_work" ] || rm -rf "$wine_session_work"
}
trap wineSessionEnd EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Usage: wineIsolated "$0" "$@" (at the top of the script).
wineIsolated() {
  if [ -z "${SIGHTRA_WINDOWS_ISOLATED:-}" ] && unshare -n true 2>/dev/null; then
    export SIGHTRA_WINDOWS_ISOLATED=1
    exec unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$@"
  fi
}

# A display of our own; Xvfb names it once it listens.
wineDisplay() {
  wine_session_work=$(mktemp -d)
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$wine_session_work/display" 2>"$wine_session_work/xvfb.log" &
  wine_session_xvfb=$!
  for _ in $(seq 1 100); do [ -s "$wine_session_work/display" ] && break; sleep 0.1; done
  [ -s "$wine_session_work/display" ] || { echo "Xvfb did not start"; cat "$wine_session_work/xvfb.log"; return 1; }
  export DISPLAY=":$(head -n1 "$wine_session_work/display")"
}

# Makes the prefix if it is new; its Wine server has ended when this returns.
wineMakePrefix() {
  local prefix=$1
  if [ ! -f "$prefix/system.reg" ]; then
    # Wine makes the prefix's folder, not its parents (a first run before the tests' run has none).
    mkdir -p "$(dirname "$prefix")"
    WINEPREFIX=$prefix timeout 300 "$wine" wineboot -i >/dev/null 2>&1
    WINEPREFIX=$prefix timeout 60 "$wineserver" -w
  fi
}

# Makes the prefix if it is new and starts the Wine server that serves it until the script ends.
winePrefix() {
  local prefix=$1
  wine_session_prefixes+=("$prefix")
  wineMakePrefix "$prefix"
  WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null || true  # one left over from an interrupted run
  WINEPREFIX=$prefix "$wineserver" -p
}
