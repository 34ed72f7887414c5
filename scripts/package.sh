#!/usr/bin/env bash
# Builds the Debian packages of a deployment: sightra-agent_<version>_amd64.deb and
# sightra-camera-sim_<version>_amd64.deb in build-deploy/. A deployment build has no tests (they
# would refuse seeds that leave loopback) and Debian's hardening flags.
#   scripts/package.sh [-D<cmake option>=<value> ...]   e.g. -DSIGHTRA_SEED_MONITORING_ADDRESS=https://...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/install-deps.sh --tests

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cxxflags=$(dpkg-buildflags --get CXXFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)

cmake -S . -B build-deploy -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSIGHTRA_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$cppflags $cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" "$@" >/dev/null
cmake --build build-deploy -j"$(scripts/jobs.sh)"
(cd build-deploy && cpack -G DEB)
ls -1 build-deploy/*.deb
