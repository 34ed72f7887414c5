#!/usr/bin/env bash
# Tries the Debian package under a real systemd, as an operator would: boots Debian 12 in a container
# (systemd-nspawn, private network: nothing leaves it), installs sightra-agent and sightra-camera-sim
# offline, and checks start, a point-of-sale round, reloads against the watchdog, kill -9, a frozen
# agent, stop, the journal, the unit's exposure and its page opened through the station's LAN
# address. Prints a table; exits non-zero when a check fails.
#   scripts/systemd-check.sh [--debs DIR] [--reloads N]
#     --debs DIR    check the packages in DIR instead of building them with scripts/package.sh
#     --reloads N   reloads in a row (default 50)
# The Debian root is made once with debootstrap under /var/cache/sightra-systemd (SIGHTRA_SYSTEMD_CACHE
# moves it) and booted as a throw-away overlay, so it stays as made. Needs root, debootstrap and
# systemd-container; not part of scripts/test.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${SIGHTRA_SYSTEMD_CACHE:-/var/cache/sightra-systemd}
debs=""
reloads=50
while [ $# -gt 0 ]; do
  case "$1" in
    --debs) debs=$(cd "$2" && pwd); shift 2 ;;
    --reloads) reloads=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "run as root (debootstrap and systemd-nspawn need it)" >&2; exit 2; }
for tool in debootstrap systemd-nspawn nsenter; do
  command -v "$tool" >/dev/null || { echo "missing $tool: apt-get install debootstrap systemd-container util-linux" >&2; exit 2; }
done

# --- the packages -------------------------------------------------------------------------------------
if [ -z "$debs" ]; then
  "$root/scripts/package.sh" >&2
  debs="$root/build-deploy"
fi
agent_deb=$(ls -1t "$debs"/sightra-agent_*_amd64.deb | head -1)
sim_deb=$(ls -1t "$debs"/sightra-camera-sim_*_amd64.deb | head -1)
staging=$(mktemp -d /tmp/sightra-systemd-debs.XXXXXX)
cp "$agent_deb" "$sim_deb" "$staging/"

# --- the Debian root, made once ------------------------------------------------------------------------
# The packages' library dependencies by name (versions are the distribution's own).
depends=$( (dpkg-deb -f "$agent_deb" Depends; echo; dpkg-deb -f "$sim_deb" Depends) |
  tr ',' '\n' | sed -e 's/(.*)//' -e 's/|.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u | tr '\n' ' ')
base_packages="systemd systemd-sysv dbus adduser ca-certificates curl procps iproute2 sqlite3"
base="$cache/bookworm"
mkdir -p "$cache"
if [ ! -x "$base/usr/lib/systemd/systemd" ]; then
  rm -rf "$base.partial"
  echo "Making the Debian 12 root in $base (once)..." >&2
  debootstrap --variant=minbase --include="${base_packages// /,}" bookworm "$base.partial" \
    http://deb.debian.org/debian >&2
  echo "sightra-check" > "$base.partial/etc/hostname"
  mv "$base.partial" "$base"
fi
# What the host has now, to leave it so: nspawn makes cgroups (payload/...) that outlive it.
mounts_before=$(wc -l < /proc/self/mountinfo)
cgroups_before=$(mktemp)
find /sys/fs/cgroup -mindepth 1 -maxdepth 8 -type d 2>/dev/null | sort > "$cgroups_before"
nspawn_run_before=0
[ -e /run/systemd/nspawn ] && nspawn_run_before=1
nspawn=""
leader=""
finish() {
  local code=$?
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    [ -n "$leader" ] && kill -s RTMIN+4 "$leader" 2>/dev/null || true   # the container's poweroff
    for _ in $(seq 1 60); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.5; done
    kill -0 "$nspawn" 2>/dev/null && kill -KILL "$nspawn" 2>/dev/null
  fi
  [ -z "$nspawn" ] || wait "$nspawn" 2>/dev/null || true
  # The cgroups nspawn made for its payload (empty by now) and its lock folder go too.
  find /sys/fs/cgroup -mindepth 1 -maxdepth 8 -type d -path '*/payload*' 2>/dev/null | sort | comm -13 "$cgroups_before" - |
    sort -r | while read -r folder; do rmdir "$folder" 2>/dev/null || true; done
  [ "$nspawn_run_before" = 1 ] || rm -rf /run/systemd/nspawn
  local left_cgroups
  left_cgroups=$(find /sys/fs/cgroup -mindepth 1 -maxdepth 8 -type d -path '*/payload*' 2>/dev/null | sort |
    comm -13 "$cgroups_before" - | wc -l)
  local left_mounts=$(( $(wc -l < /proc/self/mountinfo) - mounts_before ))
  echo "host after the check: $left_mounts mounts and $left_cgroups cgroups more than before" >&2
  [ "$left_mounts" = 0 ] && [ "$left_cgroups" = 0 ] || code=1
  rm -rf "$staging" "$cgroups_before" "${console:-}"
  exit "$code"
}
trap finish EXIT INT TERM

missing=""
for package in $depends $base_packages; do
  chroot "$base" dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing="$missing $package"
done
if [ -n "$missing" ]; then
  echo "Adding the packages' dependencies to the root:$missing" >&2
  systemd-nspawn -q --register=no --keep-unit -D "$base" sh -c \
    "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing" >&2
fi

# --- boot ----------------------------------------------------------------------------------------------
console=$(mktemp /tmp/sightra-systemd-console.XXXXXX)
systemd-nspawn -q -D "$base" --volatile=overlay --private-network --register=no --keep-unit -b \
  --console=passive --bind-ro="$staging:/mnt/sightra-debs" > "$console" 2>&1 &
nspawn=$!


# The container's init: the systemd below nspawn in a pid namespace of its own.
for _ in $(seq 1 100); do
  for candidate in $(pgrep -x systemd || true); do
    [ "$(readlink /proc/$candidate/ns/pid)" != "$(readlink /proc/self/ns/pid)" ] || continue
    p=$candidate
    while [ "$p" -gt 1 ]; do
      [ "$p" = "$nspawn" ] && { leader=$candidate; break 2; }
      p=$(awk '/^PPid:/{print $2}' /proc/$p/status 2>/dev/null || echo 1)
    done
  done
  [ -n "$leader" ] && break
  kill -0 "$nspawn" 2>/dev/null || { cat "$console" >&2; echo "the container did not boot" >&2; exit 1; }
  sleep 0.2
done
[ -n "$leader" ] || { echo "the container's init did not appear" >&2; exit 1; }

inside() { nsenter --target "$leader" --all --root --wd -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
for _ in $(seq 1 150); do
  state=$(inside systemctl is-system-running 2>/dev/null || true)
  case "$state" in running|degraded) break ;; esac
  sleep 0.2
done

# --- checks --------------------------------------------------------------------------------------------
results=()
failed=0
row() {  # name, pass (0/1), detail
  local verdict=PASS
  [ "$2" = 1 ] || { verdict=FAIL; failed=1; }
  results+=("$(printf '%-44s %-5s %s' "$1" "$verdict" "$3")")
}
show() { inside systemctl show -p "$1" --value sightra-agent; }
answers() { inside curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:5555/no/such/route 2>/dev/null; }
wait_answering() {  # until the local API answers and the unit is running; false after $1 seconds
  local deadline=$((SECONDS + $1))
  while [ $SECONDS -lt $deadline ]; do
    [ "$(show ActiveState)/$(show SubState)" = "active/running" ] && [ "$(answers)" = 404 ] && return 0
    sleep 0.1
  done
  return 1
}

inside dpkg -i /mnt/sightra-debs/$(basename "$sim_deb") /mnt/sightra-debs/$(basename "$agent_deb") >/dev/null
inside systemd-run -q --unit=sightra-camera-sim /usr/bin/sightra-camera-sim --port 8080
login=station-check-login
# The seeds of the first start; the file holds a credential, so it is root's alone.
inside sh -c "umask 077; mkdir -p /etc/sightra-agent; printf '%s\n' SIGHTRA_SEED_DEVICE_IP=127.0.0.1 SIGHTRA_SEED_DEVICE_PORT=8080 \
  SIGHTRA_SEED_FILE_STORAGE_SERVICE_LOGIN=$login > /etc/sightra-agent/environment"
watchdog=$(show WatchdogUSec)
case "$watchdog" in
  *min) watchdog_sec=$(( ${watchdog%min} * 60 )) ;;
  *s) watchdog_sec=${watchdog%s} ;;
  *) watchdog_sec=30 ;;
esac
start_timeout=$(show TimeoutStartUSec)

# Ready within the start time-out: a notify unit's start returns once READY=1 came.
elapsed() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }'; }
t0=$(date +%s.%N)
if inside systemctl start sightra-agent; then started=1; else started=0; fi
row "READY within the start time-out ($start_timeout)" "$started" "start took $(elapsed "$t0") s"

status=$(inside curl -s --max-time 10 http://127.0.0.1:5555/api/agent/status || true)
case "$status" in *'"code":0'*) ok=1 ;; *) ok=0 ;; esac
row "GET /api/agent/status answers" "$ok" "${status:0:60}"

result=$(inside curl -s --max-time 20 http://127.0.0.1:5555/api/get_result || true)
sid=$(printf '%s' "$result" | sed -n 's/.*"sid":"\([^"]*\)".*/\1/p')
item=$(printf '%s' "$result" | sed -n 's/.*"items":\[{"id":"\([^"]*\)".*/\1/p')
feedback=$(inside curl -s --max-time 20 -X POST http://127.0.0.1:5555/api/result_feedback \
  -d "{\"sid\":\"$sid\",\"id\":\"$item\",\"method_of_selection\":\"recognition\"}" || true)
[ -n "$sid" ] && [ "$feedback" = '{"code":0,"data":null}' ] && ok=1 || ok=0
row "point-of-sale round (get_result, feedback)" "$ok" "sid ${sid:0:12}.. feedback $feedback"

picture=/var/lib/sightra-agent/Documents/QUORBAL/SightraAgent/images/$sid.jpg
ok=0
for _ in $(seq 1 100); do inside test -s "$picture" && { ok=1; break; }; sleep 0.1; done
row "picture written under the hardened unit" "$ok" "$picture"

agent_log_dir=/var/lib/sightra-agent/.local/share/QUORBAL/SightraAgent/logs
stored=$(inside sqlite3 /var/lib/sightra-agent/.local/share/QUORBAL/SightraAgent/service.db \
  "SELECT value FROM configurations WHERE key='file_storage_service_login'" 2>/dev/null | tr -d '\r\n' || true)
[ -n "$stored" ] && [ "$stored" != "$login" ] && printf '%s' "$stored" | grep -Eq '^[A-Za-z0-9+/=]+$' && ok=1 || ok=0
row "seeded storage login stored enciphered" "$ok" "stored ${stored:0:24}.."

# The page opened through the station's LAN address from the station itself (that address allowed as an
# admin host): its calls carry that Origin, which the agent counts as its own only if it can read its
# own addresses (netlink). A LAN address of the container's private network (a veth pair inside it,
# TEST-NET-1); the same call with AF_NETLINK taken from the unit is refused, which shows that the check
# can fail.
lan=192.0.2.10
inside ip link add sightra-lan type veth peer name sightra-peer
inside ip addr add "$lan/24" dev sightra-lan
inside ip link set sightra-lan up
inside ip link set sightra-peer up
status_of() { inside curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$@" 2>/dev/null || true; }
# The page itself, then one of its calls as the browser sends it.
page() {
  echo "$(status_of "http://$lan:5555/ui/")/$(status_of -X POST -H 'Content-Type: application/json' \
    -H "Origin: http://$lan:5555" -H 'Sec-Fetch-Site: same-origin' -d '{}' "http://$lan:5555/api/agent/get_config")"
}
admins() {
  inside curl -s --max-time 10 -X POST -H 'Content-Type: application/json' \
    -d "{\"admin_allowed_hosts\":\"$1\"}" http://127.0.0.1:5555/api/agent/set_config || true
}
admins "$lan" >/dev/null
through_lan=$(page)
dropin=/run/systemd/system/sightra-agent.service.d
inside sh -c "mkdir -p $dropin && printf '[Service]\nRestrictAddressFamilies=\nRestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n' > $dropin/no-netlink.conf"
inside systemctl daemon-reload
inside systemctl restart sightra-agent
without_netlink=$(page)
inside rm -rf "$dropin"
inside systemctl daemon-reload
inside systemctl restart sightra-agent
admins "" >/dev/null
[ "$through_lan" = 200/200 ] && [ "$without_netlink" = 200/403 ] && [ "$(answers)" = 404 ] && ok=1 || ok=0
row "page through the LAN address (AF_NETLINK)" "$ok" \
  "page/call through $lan: $through_lan; without AF_NETLINK $without_netlink"

# Reloads at random moments of the watchdog period, each with a client connection held open (a
# request that never completes) through the restart's grace period.
main_pid=$(show MainPID)
reload_failures=0
for i in $(seq 1 "$reloads"); do
  sleep "$(awk -v s="$RANDOM" -v w="$watchdog_sec" 'BEGIN { srand(s); printf "%.2f", rand() * w / 2 }')"
  inside systemd-run -q --unit="sightra-check-client-$i" --collect bash -c \
    'exec 3<>/dev/tcp/127.0.0.1/5555 || exit 0; printf "GET /api/agent/status HTTP/1.1\r\n" >&3; sleep 40'
  # A unit that is no longer running has nothing to reload: that reload failed.
  if inside systemctl reload sightra-agent; then
    # The restart is under way once the local API stops answering or the unit says it reloads.
    sleep 0.3
    wait_answering 60 || reload_failures=$((reload_failures + 1))
  else
    reload_failures=$((reload_failures + 1))
  fi
  inside systemctl stop "sightra-check-client-$i" 2>/dev/null || true
done
restarts=$(show NRestarts)
watchdog_lines=$(inside journalctl -q -u sightra-agent --no-pager | grep -ci watchdog || true)
[ "$restarts" = 0 ] && [ "$watchdog_lines" = 0 ] && [ "$reload_failures" = 0 ] && ok=1 || ok=0
row "$reloads reloads, client connected" "$ok" \
  "NRestarts=$restarts, watchdog lines $watchdog_lines, not answering after $reload_failures"

new_pid=$(show MainPID)
named=$(inside pgrep -x sightra-agent | tr '\n' ' ' || true)
alien=$(inside journalctl -q -u sightra-agent --no-pager | grep -c "not our child" || true)
[ "${named% }" = "$new_pid" ] && [ "$alien" = 0 ] && ok=1 || ok=0
row "after reloads: pgrep -x sightra-agent = MainPID" "$ok" \
  "MainPID $main_pid -> $new_pid, pgrep: ${named% }, 'not our child' lines $alien"

decrypt=$(inside sh -c "cat $agent_log_dir/*.log" | grep -c "could not be decrypted" || true)
starts=$(inside sh -c "cat $agent_log_dir/*.log" | grep -c "Starting Sightra Agent server" || true)
[ "$decrypt" = 0 ] && [ "$starts" -gt 1 ] && ok=1 || ok=0
row "no decrypt warning at any start" "$ok" "$starts starts, $decrypt warnings"

# kill -9: the unit restarts the agent.
inside kill -9 "$new_pid"
ok=0
for _ in $(seq 1 150); do
  [ "$(show NRestarts)" = $((restarts + 1)) ] && wait_answering 1 && { ok=1; break; }
  sleep 0.1
done
row "kill -9 restarted" "$ok" "NRestarts=$(show NRestarts), MainPID $(show MainPID)"

# A frozen agent: the watchdog ends it within its period (and a few seconds), then it is restarted.
frozen=$(show MainPID)
before=$(show NRestarts)
t0=$SECONDS
inside kill -STOP "$frozen"
ok=0
while [ $((SECONDS - t0)) -le $((watchdog_sec + 5)) ]; do
  inside journalctl -q -u sightra-agent --no-pager | grep -q "Watchdog timeout" && { ok=1; break; }
  sleep 0.2
done
caught=$((SECONDS - t0))
for _ in $(seq 1 300); do [ "$(show NRestarts)" -gt "$before" ] && wait_answering 1 && break; sleep 0.1; done
row "SIGSTOP caught within WatchdogSec+5 ($((watchdog_sec + 5)) s)" "$ok" \
  "caught after ${caught} s; NRestarts=$(show NRestarts), answering again: $([ "$(answers)" = 404 ] && echo yes || echo no)"

# Stop: in order, exit code 0.
t0=$(date +%s.%N)
inside systemctl stop sightra-agent
took=$(elapsed "$t0")
result=$(show Result)
code=$(show ExecMainStatus)
[ "$result" = success ] && [ "$code" = 0 ] && ok=1 || ok=0
row "stop exits 0" "$ok" "Result=$result, status $code, took $took s"

# Error lines of the whole boot, but the one the frozen agent had to cause.
errors=$(inside journalctl -q -p err --no-pager | grep -v "Watchdog timeout" || true)
[ -z "$errors" ] && ok=1 || ok=0
row "journal: no error line" "$ok" "$(printf '%s' "$errors" | head -3 | tr '\n' '|' | cut -c1-120)"

exposure=$(inside systemd-analyze security sightra-agent.service 2>/dev/null |
  sed -n 's/.*Overall exposure level for sightra-agent.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 1.5) }' && ok=1 || ok=0
row "systemd-analyze security <= 1.5" "$ok" "exposure ${exposure:-unknown}"

# --- report --------------------------------------------------------------------------------------------
printf '\n%-44s %-5s %s\n' "check ($(basename "$agent_deb"))" "" "detail"
printf '%s\n' "${results[@]}"
# The container goes down in finish(), which also checks that the host is left as found.
exit "$failed"
