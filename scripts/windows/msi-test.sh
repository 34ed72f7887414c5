#!/usr/bin/env bash
# The Windows installer the way a fleet's management tool uses it, under Wine: a silent install with
# seed properties; the agent started as the logon's Run entry starts it, answering with the seeded
# settings; a second start that ends at once; a newer package installed over it that keeps the
# database and a queued recognition; a silent removal that leaves each user's data. The packages are
# made with make-msi.sh from the agent of the Windows test build (its camera seed is the loopback
# simulator): one of its version, and one of the next version, for which the agent is relinked with
# that version and then back. Runs in a network namespace of its own with a private display, like
# run-tests.sh; the camera is the simulator of the test build.
# Usage: msi-test.sh WINDOWS_TEST_BUILD
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here="$root/scripts/windows"
test_build=$(cd "${1:?usage: msi-test.sh WINDOWS_TEST_BUILD}" && pwd)
packages="$test_build/msi-test"
log() { echo "[windows-msi] $*"; }

# The packages are made before the step leaves the machine's network.
if [ -z "${SIGHTRA_WINDOWS_ISOLATED:-}" ]; then
  start=$SECONDS
  mkdir -p "$packages"
  version=$(sed -n 's/^SIGHTRA_APP_VERSION:STRING=//p' "$test_build/CMakeCache.txt")
  next=$(awk -F. -v OFS=. '{ $NF = sprintf("%0" length($NF) "d", $NF + 1); print }' <<<"$version")
  agent="$test_build/service/shell/sightra-agent.exe"
  seed_action="$test_build/service/installer/sightra-seeds.dll"
  relink() { cmake -S "$root" -B "$test_build" -DSIGHTRA_APP_VERSION="$1" >/dev/null &&
             cmake --build "$test_build" --target sightra-agent >/dev/null; }
  "$root/packaging/windows/make-msi.sh" "$agent" "$seed_action" "$version" "$packages/old.msi"
  trap 'relink "$version"' EXIT
  relink "$next"
  "$root/packaging/windows/make-msi.sh" "$agent" "$seed_action" "$next" "$packages/new.msi"
  relink "$version"
  trap - EXIT
  echo "$version $next" >"$packages/versions"
  log "two packages made: $((SECONDS - start)) s"
fi
read -r old_version new_version <"$packages/versions"
# shellcheck source=wine-session.sh
source "$here/wine-session.sh"
wineIsolated "$0" "$@"
wineDisplay

# A clean machine for every run: a copy of a prefix made once.
start=$SECONDS
wineMakePrefix "$test_build/wine/msi-clean"
rm -rf "$test_build/wine/msi-machine"
cp -a "$test_build/wine/msi-clean" "$test_build/wine/msi-machine"
winePrefix "$test_build/wine/msi-machine"
export WINEPREFIX="$test_build/wine/msi-machine"
log "Wine prefix ready: $((SECONDS - start)) s"

drive="$WINEPREFIX/drive_c"
program="$drive/Program Files/QUORBAL/Sightra Agent"
# Windows Installer puts a per-machine package's shortcut in the common Start menu; Wine's puts it in
# the installing user's.
shortcuts=("$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/Quorbal Sightra Agent.lnk"
           "$drive/users/$(id -un)/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Quorbal Sightra Agent.lnk")
seed_file="$drive/ProgramData/QUORBAL/SightraAgent/seed.conf"
data="$drive/users/$(id -un)/AppData/Roaming/QUORBAL/SightraAgent"
run_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'
camera_port=18081
work=$(mktemp -d)
agents=()
cleanup() {
  for pid in "${agents[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  wineSessionEnd
}
trap cleanup EXIT

failures=0
fail() { log "FAILED: $*"; failures=$((failures + 1)); }
waitFor() {  # up to a minute
  for _ in $(seq 1 600); do "$@" && return 0; sleep 0.1; done
  return 1
}
windowsPath() { echo "Z:${1//\//\\}"; }
msiexec() {
  local code=0
  timeout 300 "$wine" msiexec "$@" /l*v "$(windowsPath "$work/msiexec-$SECONDS.log")" || code=$?
  return $code
}
post() { curl -s --max-time 10 -X POST -H 'Content-Type: application/json' -d "$2" "http://127.0.0.1:5555$1"; }
answers() { post /api/agent/get_config '{}' 2>/dev/null | grep -q '"code":0'; }
# A value of the JSON text on standard input at a path of member names and array indexes.
member() { python3 -c 'import json, sys
value = json.load(sys.stdin)
for name in sys.argv[1:]: value = value[int(name)] if isinstance(value, list) else value[name]
print(value)' "$@"; }
# The program the Run entry starts, as Windows reads it: the value's quoted path.
runEntry() { "$wine" reg query "$run_key" /v "Quorbal Sightra Agent" 2>/dev/null | tr -d '\r' |
  sed -n 's/^ *Quorbal Sightra Agent *REG_SZ *//p'; }
startFromRunEntry() {
  local command
  command=$(runEntry)
  command=${command#\"}
  "$wine" "${command%\"}" >/dev/null 2>&1 &
  agents+=($!)
}
logLines() { cat "$data"/logs/sightra_*.log 2>/dev/null || true; }

# The camera the seeds point at.
"$wine" "$test_build/tools/camera-sim/sightra-camera-sim.exe" --port $camera_port >"$work/camera.log" 2>&1 &
agents+=($!)
waitFor curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$camera_port/" ||
  fail "the camera simulator does not listen: $(cat "$work/camera.log")"

# 1. A silent install with seeds, into a seed folder another account made first with a link planted as
# the seed file's usual draft name: the link is neither followed nor removed, the folder gets the
# package's access list.
seed_folder=$(dirname "$seed_file")
mkdir -p "$seed_folder"
echo "not the agent's" >"$work/elsewhere"
ln -s "$work/elsewhere" "$seed_file.new"
login=ci-login-7f3a9
start=$SECONDS
msiexec /i "$(windowsPath "$packages/old.msi")" /qn CAMERA_ADDRESS=127.0.0.1 CAMERA_PORT=$camera_port \
  DEVICE_ID=ci-station-7 STORAGE_BUCKET=ci-bucket STORAGE_LOGIN=$login OPEN_FIREWALL=1 || fail "the install ended with $?"
log "installed $old_version: $((SECONDS - start)) s"
[ "$(cat "$work/elsewhere")" = "not the agent's" ] || fail "the planted link was written through"
[ -f "$seed_file" ] && [ ! -L "$seed_file" ] || fail "the seed file is no plain file: $(ls -l "$seed_file" 2>&1)"
[ "$(readlink "$seed_file.new")" = "$work/elsewhere" ] || fail "the planted draft link was changed or removed"
[ "$(ls "$seed_folder")" = $'seed.conf\nseed.conf.new' ] || fail "the seed folder holds more: $(ls "$seed_folder")"
grep -qxF "file_storage_service_login = $login" "$seed_file" 2>/dev/null || fail "the storage login did not reach the seed file"
# The login reached the action as its hidden data: no line of the installation's log holds it, but
# for the closing dump of the hidden properties and of the deferred action's data (CustomActionData),
# which Windows Installer writes as asterisks and Wine 8's writes whole.
hidden=$(msiinfo export "$packages/old.msi" Property | tr -d '\r' | awk -F'\t' '$1 == "MsiHiddenProperties" { print $2 }')
outsideHiddenDump() {
  awk -v hidden=";$hidden;CustomActionData;" '
    /^Property\([A-Z]\): / {
      name = $0; sub(/^Property\([A-Z]\): /, "", name); sub(/ = .*/, "", name)
      inside = index(hidden, ";" name ";") > 0
      if (!inside) print
      next
    }
    /^(Action|MSI |[0-9]+: |=== )/ { inside = 0 }
    !inside { print }'
}
# Windows Installer writes its log in UTF-16, Wine's in plain text.
logText() { if tr -d '\000' <"$1" | cmp -s - "$1"; then cat "$1"; else iconv -f UTF-16LE -t UTF-8 "$1"; fi | tr -d '\r'; }
install_text=$(logText "$(ls "$work"/msiexec-*.log | head -n1)")
grep -qF "Sightra Agent seeds: Seeds written to" <<<"$install_text" || fail "the seed action's line is not in the log"
grep -F "Sightra Agent seeds:" <<<"$install_text" | grep -qF "$login" && fail "the seed action logged the login"
outsideHiddenDump <<<"$install_text" | grep -qF "$login" && fail "the installation's log holds the storage login"
# OPEN_FIREWALL=1 ran netsh for the inbound rule (Wine's netsh keeps no rules, so its run is what shows).
grep -qF "Action ended" <<<"$(grep -F "OpenFirewall" <<<"$install_text")" ||
  fail "OPEN_FIREWALL=1 did not run the firewall action"
# The folder's owner and access list as Wine reads them back, for the record: Wine 8 keeps no access
# lists (it maps one onto mode bits and shows its own default; its icacls shows nothing), so the
# package's access list is checked in its tables (tests/unit/packaging/msi_tables_test.sh) instead.
access=$("$wine" "$test_build/tests/sightra-show-access.exe" 'C:\ProgramData\QUORBAL\SightraAgent' 2>&1 | tr -d '\r')
log "seed folder owner and access list under Wine: $access"
for file in sightra-agent.exe service.ico README.txt LICENCE.txt openapi.yaml; do
  [ -f "$program/$file" ] || fail "no $file in the program folder"
done
[ -f "${shortcuts[0]}" ] || [ -f "${shortcuts[1]}" ] || fail "no Start-menu shortcut"
[ "$(runEntry)" = '"C:\Program Files\QUORBAL\Sightra Agent\sightra-agent.exe"' ] || fail "Run entry: $(runEntry)"
for line in "device_ip = 127.0.0.1" "device_port = $camera_port" "quorbal_monitoring_device_id = ci-station-7" \
            "file_storage_service_bucket = ci-bucket"; do
  grep -qxF "$line" "$seed_file" 2>/dev/null || fail "the seed file lacks \"$line\""
done
grep -q "^monitoring_service_address" "$seed_file" 2>/dev/null && fail "an unset property reached the seed file"

# 2. The logon's start: the agent answers with the seeds.
startFromRunEntry
first=${agents[-1]}
waitFor answers || fail "the agent did not answer on port 5555"
config=$(post /api/agent/get_config '{}')
[ "$(member data device_port <<<"$config")" = $camera_port ] || fail "get_config: $config"
[ "$(member data quorbal_monitoring_device_id <<<"$config")" = ci-station-7 ] || fail "get_config: $config"
[ "$(member data device_ip <<<"$config")" = 127.0.0.1 ] || fail "get_config: $config"
[ "$(member data file_storage_service_bucket <<<"$config")" = ci-bucket ] || fail "get_config: $config"

# A second start in the same session ends at once with its line; the first goes on.
code=0
timeout 60 "$wine" 'C:\Program Files\QUORBAL\Sightra Agent\sightra-agent.exe' >/dev/null 2>&1 || code=$?
[ $code = 0 ] || fail "the second start ended with $code"
logLines | grep -qF "Sightra Agent already runs in this session: this second start ends;" ||
  fail "the log has no line of the second start"
kill -0 "$first" 2>/dev/null && answers || fail "the first agent ended with the second start"

# A recognition waits in the queue (the monitoring service is unreachable here).
result=$(curl -s --max-time 30 http://127.0.0.1:5555/api/get_result)
sid=$(member data sid <<<"$result") || fail "get_result: $result"
item=$(member data items 0 id <<<"$result") || true
feedback=$(post /api/result_feedback "{\"sid\":\"$sid\",\"id\":\"$item\",\"method_of_selection\":\"recognition\"}")
[ "$feedback" = '{"code":0,"data":null}' ] || fail "result_feedback: $feedback"
depth=$(curl -s --max-time 10 http://127.0.0.1:5555/api/agent/status | member data queue depth) || depth=none
[ "$depth" -ge 1 ] 2>/dev/null || fail "no recognition queued: $depth"
database_before=$(ls -l "$data"/*.db 2>/dev/null | wc -l)

# 3. A newer package over it: the running agent exits through its tray first, the data stays.
start=$SECONDS
msiexec /i "$(windowsPath "$packages/new.msi")" /qn || fail "the upgrade ended with $?"
log "upgraded to $new_version: $((SECONDS - start)) s"
waitFor eval '! kill -0 $first 2>/dev/null' || fail "the old agent still runs after the upgrade"
[ "$(logLines | grep -cF "Shutdown complete")" = 1 ] || fail "the old agent did not exit through its tray"
[ "$(runEntry)" = '"C:\Program Files\QUORBAL\Sightra Agent\sightra-agent.exe"' ] || fail "Run entry after the upgrade: $(runEntry)"
grep -qxF "quorbal_monitoring_device_id = ci-station-7" "$seed_file" || fail "the upgrade changed the seed file"
startFromRunEntry
second=${agents[-1]}
waitFor answers || fail "the new agent did not answer"
status=$(curl -s --max-time 10 http://127.0.0.1:5555/api/agent/status)
[ "$(member data version <<<"$status")" = "$new_version" ] || fail "status after the upgrade: $status"
[ "$(member data queue depth <<<"$status")" = "$depth" ] || fail "the queue after the upgrade: $status (was $depth)"
[ "$(member data quorbal_monitoring_device_id <<<"$(post /api/agent/get_config '{}')")" = ci-station-7 ] ||
  fail "the settings did not survive the upgrade"
[ "$(ls -l "$data"/*.db 2>/dev/null | wc -l)" = "$database_before" ] || fail "the database files changed"

# 4. A silent removal: the agent exits first; program, Run entry and shortcut go; the data stays.
start=$SECONDS
msiexec /x "$(windowsPath "$packages/new.msi")" /qn || fail "the removal ended with $?"
log "removed: $((SECONDS - start)) s"
waitFor eval '! kill -0 $second 2>/dev/null' || fail "the agent still runs after the removal"
[ "$(logLines | grep -cF "Shutdown complete")" = 2 ] || fail "the agent did not exit through its tray on removal"
[ ! -e "$program" ] || fail "the program folder is still there: $(ls "$program")"
[ -z "$(runEntry)" ] || fail "the Run entry is still there"
[ ! -e "${shortcuts[0]}" ] && [ ! -e "${shortcuts[1]}" ] || fail "the shortcut is still there"
[ -n "$(ls "$data"/*.db 2>/dev/null)" ] || fail "the removal took the database"
[ -f "$seed_file" ] || fail "the removal took the station's seed file"

if [ $failures != 0 ]; then
  for file in "$work"/msiexec-*.log; do iconv -f UTF-16LE -t UTF-8 "$file" 2>/dev/null | grep -iE "error|return value 3" | tail -n 20; done
  logLines | tail -n 40
  exit 1
fi
log "install with seeds, start at logon, second start, upgrade keeping the queue, removal keeping the data: passed"
