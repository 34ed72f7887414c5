#!/usr/bin/env bash
# Runs the Windows test binaries of a cross-build under Wine, then starts the real agent there and
# exits it through its tray window. Headless: Xvfb gives the tray a desktop to put its icon on.
# Usage: run-tests.sh BUILD_FOLDER
set -euo pipefail
build=$(cd "${1:?usage: run-tests.sh BUILD_FOLDER}" && pwd)
if [ -z "${SIGHTRA_UNDER_XVFB:-}" ]; then
  SIGHTRA_UNDER_XVFB=1 exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi

export WINEPREFIX="$build/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
log() { echo "[windows-tests] $*"; }

# One Wine server for the whole run; each test process then starts in a fraction of a second.
[ -f "$WINEPREFIX/system.reg" ] || "$wine" wineboot -i >/dev/null 2>&1
"$wineserver" -p
trap '"$wineserver" -k 2>/dev/null || true' EXIT

# Tests that cannot run under Wine, and why.
excluded=(
  # Check POSIX permission bits (0600 key file); Windows files have no such mode.
  'ConfigKey*.*FileIsPrivate*'
  # s3rver is a Node.js program on the Linux side; a Windows process cannot start it with
  # Windows paths.
  'S3ClientProvider*.*'
)
GTEST_FILTER="-$(IFS=:; echo "${excluded[*]}")"
export GTEST_FILTER

status=0
start=$SECONDS
(cd "$build" && ctest --output-on-failure -j2 --timeout 300) || status=1
log "test binaries under Wine: $((SECONDS - start)) s"

# The real agent: starts, serves, and ends in order when the tray's Exit is chosen.
agentRun() {
  local data="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/QUORBAL/SightraAgent"
  rm -rf "$data"
  "$wine" "$build/service/shell/sightra-agent.exe" >/dev/null 2>&1 &
  local agent=$! reply=""
  for _ in $(seq 1 600); do
    reply=$(curl -s -X POST -d '{}' http://127.0.0.1:5555/api/agent/get_config || true)
    [ -n "$reply" ] && break
    sleep 0.1
  done
  if ! grep -q '"code":0' <<<"$reply"; then
    log "the agent did not answer on port 5555"
    kill "$agent" 2>/dev/null || true
    return 1
  fi
  # Every entry added rebuilds the menu with fresh command numbers: after the six entries of the
  # agent's menu, the Exit item of the last menu is the 21st item built.
  "$wine" "$build/tests/sightra-tray-command.exe" "Quorbal Sightra Agent" 21
  local code=0
  for _ in $(seq 1 600); do
    kill -0 "$agent" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$agent" 2>/dev/null; then
    log "the agent did not exit"
    kill "$agent" 2>/dev/null || true
    return 1
  fi
  wait "$agent" || code=$?
  [ "$code" = 0 ] || { log "the agent exited with $code"; return 1; }
  local lines
  lines=$(cat "$data"/logs/sightra_*.log)
  for expected in "os: Windows" "Sightra Agent's server started success" "Exiting, stopping agent..." \
                  "Server stopped;" "Shutdown complete"; do
    grep -qF "$expected" <<<"$lines" || { log "the log lacks \"$expected\""; return 1; }
  done
  # The shutdown lines come in their order, the server stopped twice in between.
  awk '/Exiting, stopping agent\.\.\./ { e = NR } /Server stopped;/ && e { s++ }
       /Shutdown complete/ { ok = e && s == 2 } END { exit !ok }' <<<"$lines" ||
    { log "the shutdown lines are out of order"; return 1; }
  log "agent started under Wine, answered, and exited in order through its tray"
}
agentRun || status=1
exit $status
