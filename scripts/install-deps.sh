#!/usr/bin/env bash
# Installs the Debian packages (Debian 12) that the agent, the camera simulator and the demo need;
# skips what is present.
# With --tests also what the tests need: GoogleTest, clang and its sanitizer runtime, the peers of
# the end-to-end tests (Node.js for s3rver and the description's checks, Chromium, Prometheus's
# promtool, botocore), wixl and msitools (the Windows installer's tables are checked in the Linux
# build), dpkg-dev for the Debian packages and libfuse3 for the power-cut test file system
# (tools/power-cut-fs).
# With --windows all of that and the cross toolchain, Wine and what scripts/build-windows.sh needs,
# and a deb-src entry so that apt-get can fetch the dependencies' source packages.
set -euo pipefail
windows=0
tests=0
case "${1:-}" in
  --windows) windows=1 tests=1 ;;
  --tests) tests=1 ;;
  "") ;;
  *) echo "usage: $0 [--tests|--windows]" >&2; exit 2 ;;
esac

packages=(
  build-essential cmake ninja-build pkg-config
  libpoco-dev
  libboost1.81-dev libboost-json1.81-dev libboost-system1.81-dev
  libspdlog-dev libfmt-dev
  libsqlite3-dev
  libssl-dev ca-certificates openssl
  curl ccache
)

if [ $tests = 1 ]; then
  packages+=(
    dpkg-dev sqlite3
    libgtest-dev libgmock-dev
    clang libclang-rt-14-dev
    python3 python3-botocore python3-cryptography
    prometheus
    wixl msitools
    chromium
    libfuse3-dev fuse3
  )
fi

if [ $windows = 1 ]; then
  packages+=(g++-mingw-w64-x86-64-posix wine64 xvfb tcl bison xz-utils bzip2 iproute2 util-linux)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js may come from another source that bundles npm; only ask Debian when a command is absent.
if [ $tests = 1 ]; then
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
updated=0

# The source suites mirror the binary ones.
if [ $windows = 1 ] && ! apt-cache showsrc --only-source poco 2>/dev/null | grep -q '^Version:'; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $sudo tee /etc/apt/sources.list.d/sightra-sources.sources >/dev/null
  else
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      $sudo tee /etc/apt/sources.list.d/sightra-sources.list >/dev/null
  fi
  $sudo apt-get update -qq
  updated=1
fi

if [ ${#missing[@]} -gt 0 ]; then
  [ $updated = 1 ] || $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
