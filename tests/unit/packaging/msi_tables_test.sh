#!/usr/bin/env bash
# The Windows installer's tables, read back with msiinfo from a package made by make-msi.sh (with a
# stand-in executable: the tables do not depend on its content). Each failed check names itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

printf 'MZ stand-in' >"$work/agent.exe"
printf 'MZ stand-in' >"$work/seeds.dll"
"$root/packaging/windows/make-msi.sh" "$work/agent.exe" "$work/seeds.dll" 1.0.0004 "$work/agent.msi" 2>"$work/make.log" ||
  { cat "$work/make.log"; echo "FAILED: make-msi.sh"; exit 1; }
# Run in the scratch folder: an export of a table with binary columns writes their streams there.
table() { (cd "$work" && msiinfo export agent.msi "$1") | tail -n +4 | tr -d '\r'; }
# A row of TABLE whose tab-separated fields are exactly FIELDS...
hasRow() {
  local name=$1 tableName=$2 row
  shift 2
  row=$(IFS=$'\t'; echo "$*")
  table "$tableName" | grep -qxF -- "$row" || fail "$name: no row \"$row\" in $tableName"
}
# The value of a property.
property() { table Property | awk -F'\t' -v p="$1" '$1 == p { print $2 }'; }

# The UpgradeCode and the component codes never change: later packages find and replace this one by them.
upgrade_code="{074D843E-CC7E-45EF-84DF-6755140017D6}"
[ "$(property UpgradeCode)" = "$upgrade_code" ] || fail "UpgradeCode is $(property UpgradeCode)"
[ "$(property ProductVersion)" = "1.0.4" ] || fail "ProductVersion of 1.0.0004 is $(property ProductVersion)"
[ "$(property ALLUSERS)" = "1" ] || fail "not a per-machine package"
[ "$(property Manufacturer)" = "QUORBAL" ] || fail "Manufacturer is $(property Manufacturer)"
icon=$(property ARPPRODUCTICON)
table Icon | grep -q "^$icon"$'\t' || fail "ARPPRODUCTICON \"$icon\" is not in the Icon table"
secure=";$(property SecureCustomProperties);"
for seed in CAMERA_ADDRESS CAMERA_PORT MONITORING_ADDRESS MONITORING_PORT DEVICE_ID STORAGE_ADDRESS \
            STORAGE_BUCKET STORAGE_LOGIN OPEN_FIREWALL WIX_UPGRADE_DETECTED; do
  [[ $secure == *";$seed;"* ]] || fail "$seed is not a secure property"
done

hasRow "program folder" Directory INSTALLDIR QuorbalFolder "Sightra Agent"
hasRow "maker folder" Directory QuorbalFolder ProgramFiles64Folder QUORBAL
hasRow "program" Component AgentProgram "{54955603-DE5C-46F2-85AF-52A317950DE1}" INSTALLDIR 256 "" AgentExe
hasRow "tray icon" Component AgentTrayIcon "{F013CA97-AC9E-4C88-A641-3DC758E9D7C6}" INSTALLDIR 256 "" TrayIcon
hasRow "texts" Component AgentDocuments "{98B45C38-B3C9-458B-925D-40893B34F51B}" INSTALLDIR 256 "" ReadmeText
run_key=$(table Registry | awk -F'\t' '$3 == "Software\\Microsoft\\Windows\\CurrentVersion\\Run" { print $1 }')
hasRow "start at logon" Component StartAtLogon "{BD097BC3-65C4-4243-9136-F18EAA01EE81}" INSTALLDIR 260 "" "$run_key"
hasRow "start at logon" Registry "$run_key" 2 'Software\Microsoft\Windows\CurrentVersion\Run' \
  "Quorbal Sightra Agent" '"[INSTALLDIR]sightra-agent.exe"' StartAtLogon
[ "$(table Component | wc -l)" = 7 ] || fail "components: $(table Component | cut -f1 | tr '\n' ' ')"
for file in sightra-agent.exe service.ico README.txt LICENCE.txt openapi.yaml; do
  table File | awk -F'\t' '{ print $3 }' | grep -qxF "$file" || fail "no file $file"
done
table Shortcut | awk -F'\t' '$2 == "ProgramMenuFolder" && $3 == "Quorbal Sightra Agent" &&
  $5 == "[INSTALLDIR]sightra-agent.exe" { found = 1 } END { exit !found }' || fail "no Start-menu shortcut to the program"

# Older versions are replaced in place; a newer one installed refuses this package.
hasRow "older versions are upgraded" Upgrade "$upgrade_code" "" 1.0.4 "" 1 "" WIX_UPGRADE_DETECTED
hasRow "newer versions are detected" Upgrade "$upgrade_code" 1.0.4 "" "" 2 "" WIX_DOWNGRADE_DETECTED
table LaunchCondition | grep -q "^NOT WIX_DOWNGRADE_DETECTED"$'\t' || fail "a downgrade is not refused"
table InstallExecuteSequence | grep -q "^RemoveExistingProducts"$'\t' || fail "the older version is never removed"

# The seeds reach the station's seed file through the seed action's DLL, as SYSTEM, after the files,
# as the deferred action's data: never on a command line, and hidden from the log.
seeds=$(table CustomAction | awk -F'\t' '$1 == "WriteStationSeeds"')
[ "$(cut -f2 <<<"$seeds")" = $((1 + 1024 + 2048 + 8192)) ] ||
  fail "WriteStationSeeds is not a deferred, not impersonated DLL action hiding its data: $(cut -f2 <<<"$seeds")"
[ "$(cut -f3-4 <<<"$seeds")" = $'SeedAction\tWriteStationSeeds' ] || fail "WriteStationSeeds runs no seed action entry"
table Binary | grep -q "^SeedAction"$'\t' || fail "no seed action DLL in the Binary table"
# The data action's target spans lines: the whole table, rows joined.
data=$(table CustomAction | awk -v RS='\t\n' -F'\t' '$1 == "SetStationSeeds" { print $2 "|" $3 "|" $4 }')
[ "${data%%|*}" = $((51 + 2048 + 8192)) ] || fail "SetStationSeeds is not a property action hiding its value: ${data%%|*}"
expected="WriteStationSeeds|"
for pair in device_ip=CAMERA_ADDRESS device_port=CAMERA_PORT monitoring_service_address=MONITORING_ADDRESS \
            monitoring_service_port=MONITORING_PORT quorbal_monitoring_device_id=DEVICE_ID \
            file_storage_service_address=STORAGE_ADDRESS file_storage_service_bucket=STORAGE_BUCKET \
            file_storage_service_login=STORAGE_LOGIN; do
  expected+="${pair%%=*}=[${pair#*=}]"$'\n'
done
[ "${data#*|}" = "${expected%$'\n'}" ] || fail "SetStationSeeds does not give the seeds line by line in order: ${data#*|}"
table CustomAction | awk -F'\t' '$3 == "AgentExe" && $4 ~ /\[/ { found = 1 } END { exit found }' ||
  fail "a program's command line carries a property"
hidden=";$(property MsiHiddenProperties);"
for name in WriteStationSeeds STORAGE_LOGIN; do
  [[ $hidden == *";$name;"* ]] || fail "$name is not a hidden property"
done

# The seed folder and the one above it: made by the package with an access list of their own.
access='O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)'
hasRow "machine data folder" Directory MachineQuorbalFolder CommonAppDataFolder QUORBAL
hasRow "seed folder" Directory SeedFolder MachineQuorbalFolder SightraAgent
for folder in MachineQuorbalFolder SeedFolder; do
  component=$(table CreateFolder | awk -F'\t' -v d="$folder" '$1 == d { print $2 }')
  [ -n "$component" ] || fail "$folder is not made by the package"
  hasRow "$folder access" MsiLockPermissionsEx "${folder}Access" "$folder" CreateFolder "$access" ""
done
exits=$(table CustomAction | awk -F'\t' '$1 == "ExitRunningAgent"')
[ "$(cut -f3-4 <<<"$exits")" = $'AgentExe\t--exit-running' ] || fail "ExitRunningAgent does not run the program's --exit-running"
(( ($(cut -f2 <<<"$exits") & 1024) == 0 )) || fail "ExitRunningAgent is deferred: it must run in the installing user's session"
sequence() { table InstallExecuteSequence | awk -F'\t' -v a="$1" '$1 == a { print $3 }'; }
condition() { table InstallExecuteSequence | awk -F'\t' -v a="$1" '$1 == a { print $2 }'; }
(( $(sequence CostFinalize) < $(sequence ExitRunningAgent) && $(sequence ExitRunningAgent) < $(sequence InstallValidate) )) ||
  fail "ExitRunningAgent is not between CostFinalize and InstallValidate"
[ "$(condition ExitRunningAgent)" = 'REMOVE~="ALL" OR WIX_UPGRADE_DETECTED' ] || fail "ExitRunningAgent runs on: $(condition ExitRunningAgent)"
(( $(sequence InstallFiles) < $(sequence WriteStationSeeds) && $(sequence WriteStationSeeds) < $(sequence InstallFinalize) )) ||
  fail "WriteStationSeeds is not between InstallFiles and InstallFinalize"
(( $(sequence InstallInitialize) < $(sequence SetStationSeeds) && $(sequence SetStationSeeds) < $(sequence WriteStationSeeds) )) ||
  fail "SetStationSeeds does not give the data before WriteStationSeeds is scheduled"
for action in SetStationSeeds WriteStationSeeds; do
  [ "$(condition $action)" = 'NOT REMOVE~="ALL"' ] || fail "$action runs on: $(condition $action)"
done

# OPEN_FIREWALL=1 adds one inbound rule for the program's port as SYSTEM after the files (any old rule
# of the name goes first); a removal takes it away, the removal of an upgrade's older version does not.
rule='name="Quorbal Sightra Agent"'
hasRow "netsh of the system" CustomAction FindNetsh $((51 + 2048)) NETSH_PROGRAM '[System64Folder]netsh.exe' ""
for action in CloseFirewall OpenFirewall; do
  row=$(table CustomAction | awk -F'\t' -v a="$action" '$1 == a')
  [ "$(cut -f2 <<<"$row")" = $((50 + 64 + 1024 + 2048)) ] ||
    fail "$action is not a deferred, not impersonated run of netsh whose failure is ignored: $(cut -f2 <<<"$row")"
  [ "$(cut -f3 <<<"$row")" = NETSH_PROGRAM ] || fail "$action does not run netsh"
  [[ $(cut -f4 <<<"$row") == 'advfirewall firewall '*"$rule"* ]] || fail "$action runs: $(cut -f4 <<<"$row")"
done
[[ $(table CustomAction | awk -F'\t' '$1 == "OpenFirewall" { print $4 }') == *'add rule '*' dir=in action=allow protocol=TCP localport=5555 program="[INSTALLDIR]sightra-agent.exe" profile=domain,private' ]] ||
  fail "OpenFirewall adds another rule"
[[ $(table CustomAction | awk -F'\t' '$1 == "CloseFirewall" { print $4 }') == *'delete rule '* ]] || fail "CloseFirewall deletes nothing"
[ "$(condition OpenFirewall)" = 'OPEN_FIREWALL="1" AND NOT REMOVE~="ALL"' ] || fail "OpenFirewall runs on: $(condition OpenFirewall)"
[ "$(condition CloseFirewall)" = '(REMOVE~="ALL" AND NOT UPGRADINGPRODUCTCODE) OR (OPEN_FIREWALL="1" AND NOT REMOVE~="ALL")' ] ||
  fail "CloseFirewall runs on: $(condition CloseFirewall)"
(( $(sequence FindNetsh) < $(sequence CloseFirewall) && $(sequence InstallFiles) < $(sequence CloseFirewall) && $(sequence CloseFirewall) < $(sequence OpenFirewall) &&
   $(sequence OpenFirewall) < $(sequence InstallFinalize) )) || fail "the firewall actions are not after the files, the old rule first"

# The MSI version is the agent's version read as numbers; what the installer cannot order is refused.
while read -r version expected; do
  if "$root/packaging/windows/make-msi.sh" "$work/agent.exe" "$work/seeds.dll" "$version" "$work/v.msi" >/dev/null 2>&1; then
    actual=$(msiinfo export "$work/v.msi" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductVersion" { print $2 }')
  else
    actual=refused
  fi
  [ "$actual" = "$expected" ] || fail "version $version: $actual, expected $expected"
done <<'VERSIONS'
1.0.0004 1.0.4
1.2.0010 1.2.10
2 2.0.0
1.0.0.1 refused
1.x.2 refused
256.0.0 refused
1.0.65536 refused
VERSIONS

[ $failures = 0 ] || exit 1
echo "MSI tables as expected"
