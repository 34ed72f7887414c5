#!/usr/bin/env bash
# Makes the Windows installer from sightra-agent.wxs with wixl (msitools).
# Usage: make-msi.sh AGENT_EXE SEED_ACTION_DLL APP_VERSION OUTPUT_MSI
# The MSI's version is the agent's version read as numbers, three fields as Windows Installer
# compares them: 1.0.0004 becomes 1.0.4, 1.2.0010 becomes 1.2.10. A version the installer could not
# order (not numbers, a fourth field, a field out of its range) is refused.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
usage="usage: make-msi.sh AGENT_EXE SEED_ACTION_DLL APP_VERSION OUTPUT_MSI"
exe=${1:?$usage}
seed_action=${2:?$usage}
version=${3:?$usage}
output=${4:?$usage}

msiVersion() {
  local fields limits=(255 255 65535) i=0 result=""
  IFS=. read -r -a fields <<<"$1"
  [ ${#fields[@]} -ge 1 ] && [ ${#fields[@]} -le 3 ] || return 1
  for field in "${fields[@]}"; do
    [[ $field =~ ^[0-9]+$ ]] || return 1
    field=$((10#$field))
    [ "$field" -le "${limits[$i]}" ] || return 1
    result+="${result:+.}$field"
    i=$((i + 1))
  done
  for ((; i < 3; i++)); do result+=".0"; done
  echo "$result"
}
msi_version=$(msiVersion "$version") ||
  { echo "make-msi.sh: $version is no version Windows Installer can order (a.b.c, at most 255.255.65535)" >&2; exit 2; }

# wixl takes the files by names relative to the folder it runs in.
output=$(realpath -m "$output")
files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
cp "$exe" "$files/sightra-agent.exe"
cp "$seed_action" "$files/sightra-seeds.dll"
cp "$root/service/resources/service.ico" "$here/README.txt" "$root/docs/openapi.yaml" "$here/sightra-agent.wxs" "$files/"
cp "$root/packaging/copyright" "$files/LICENCE.txt"
(cd "$files" && wixl -a x64 -o "$output" -D MsiVersion="$msi_version" -D AppVersion="$version" sightra-agent.wxs)

# The seed properties and OPEN_FIREWALL join the secure ones wixl declares for the upgrade.
seeds="CAMERA_ADDRESS;CAMERA_PORT;MONITORING_ADDRESS;MONITORING_PORT;DEVICE_ID;STORAGE_ADDRESS;STORAGE_BUCKET;STORAGE_LOGIN;OPEN_FIREWALL"
secure=$(msiinfo export "$output" Property | sed -n 's/^SecureCustomProperties\t//p' | tr -d '\r')
msibuild "$output" -q "UPDATE \`Property\` SET \`Value\` = '${secure:+$secure;}$seeds' WHERE \`Property\` = 'SecureCustomProperties'"
msiinfo export "$output" Property | grep -q "^SecureCustomProperties.*;STORAGE_LOGIN" ||
  { echo "make-msi.sh: the seed properties could not be made secure" >&2; exit 1; }

# What wixl has no element for, added to its tables. The seed folder and the QUORBAL folder above it
# get an access list of their own, applied also to folders that exist already: owned by the
# administrators, nothing inherited, system and administrators in full, users read (0x1200a9: read,
# list, traverse); what is made inside inherits it.
sddl='O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)'
msibuild "$output" -q "CREATE TABLE \`MsiLockPermissionsEx\` (\`MsiLockPermissionsEx\` CHAR(72) NOT NULL, \`LockObject\` CHAR(72) NOT NULL, \`Table\` CHAR(32) NOT NULL, \`SDDLText\` CHAR(0) NOT NULL, \`Condition\` CHAR(255) PRIMARY KEY \`MsiLockPermissionsEx\`)"
for folder in MachineQuorbalFolder SeedFolder; do
  msibuild "$output" -q "INSERT INTO \`MsiLockPermissionsEx\` (\`MsiLockPermissionsEx\`, \`LockObject\`, \`Table\`, \`SDDLText\`) VALUES ('${folder}Access', '$folder', 'CreateFolder', '$sddl')"
done
# The seed action's data and the storage login stay out of a verbose log: hidden properties, and
# both actions of the seeds hide their targets (wixl drops HideTarget, 0x2000).
for action in SetStationSeeds WriteStationSeeds; do
  type=$(msiinfo export "$output" CustomAction | tr -d '\r' | awk -F'\t' -v a="$action" '$1 == a { print $2 }')
  msibuild "$output" -q "UPDATE \`CustomAction\` SET \`Type\` = $((type | 8192)) WHERE \`Action\` = '$action'"
done
msibuild "$output" -q "INSERT INTO \`Property\` (\`Property\`, \`Value\`) VALUES ('MsiHiddenProperties', 'WriteStationSeeds;STORAGE_LOGIN')"
[ "$(msiinfo export "$output" MsiLockPermissionsEx | tail -n +4 | wc -l)" = 2 ] ||
  { echo "make-msi.sh: the folders' access lists could not be added" >&2; exit 1; }
