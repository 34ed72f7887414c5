#!/usr/bin/env bash
# Builds the Windows installer: the deployment cross-build (no tests, static, the Windows camera
# seed) in a folder of its own, then the MSI of packaging/windows/ with wixl. Prints the MSI's path
# on its last line.
# Usage: package-windows.sh [-DNAME=VALUE...]; the -D options go to CMake after the deployment's own
# (-DSIGHTRA_APP_VERSION=1.0.0005 makes a newer package), SIGHTRA_WINDOWS_DEPLOY_BUILD names the
# build folder (build-windows-deploy).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${SIGHTRA_WINDOWS_DEPLOY_BUILD:-build-windows-deploy}

SIGHTRA_WINDOWS_BUILD=$build scripts/build-windows.sh -DSIGHTRA_BUILD_TESTS=OFF -DSIGHTRA_SEED_CAMERA_ADDRESS= "$@" >&2
version=$(sed -n 's/^SIGHTRA_APP_VERSION:STRING=//p' "$build/CMakeCache.txt")
msi="$build/sightra-agent-$version.msi"
packaging/windows/make-msi.sh "$build/service/shell/sightra-agent.exe" "$build/service/installer/sightra-seeds.dll" \
  "$version" "$msi" >&2
echo "$root/$msi"
