#!/usr/bin/env bash
# Cross-builds the agent's dependencies for 64-bit Windows from Debian's source packages:
# static OpenSSL, SQLite, Poco (the components the agent uses), Boost.JSON, fmt, spdlog and
# GoogleTest. The result lands in a cache folder outside the clone, keyed by the source versions,
# the compiler and the recipes (dep-recipes.sh), so later runs on the same machine reuse it.
# Prints the prefix folder on its last line. With --cached it only says whether that folder is
# complete (exit 0) or not (exit 1), and builds nothing.
set -euo pipefail
only_check=0
[ "${1:-}" = "--cached" ] && only_check=1
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
triple=x86_64-w64-mingw32
jobs=$("$root/scripts/jobs.sh")
cache=${SIGHTRA_WINDOWS_CACHE:-/var/cache/sightra-windows}
sources="$cache/sources"
mkdir -p "$sources"

log() { echo "[windows-deps] $*" >&2; }

# Newest version of a source package the configured suites offer.
sourceVersion() {
  local best="" v
  while read -r v; do
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done < <(apt-cache showsrc --only-source "$1" | sed -n 's/^Version: //p')
  [ -n "$best" ] || { log "no source package $1 (is a deb-src line configured?)"; exit 1; }
  echo "$best"
}

# Upstream tarball of a source package, fetched once. The security suite sometimes refuses the
# .dsc while the tarball still arrives; the tarball is all this build uses.
upstreamTarball() {
  local pkg=$1 version=$2 upstream tarball
  upstream=${version#*:}
  upstream=${upstream%-*}
  tarball=$(ls "$sources/${pkg}_${upstream}".orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n1 || true)
  if [ -z "$tarball" ]; then
    (cd "$sources" && apt-get source --download-only -qq "$pkg=$version" >&2) || true
    tarball=$(ls "$sources/${pkg}_${upstream}".orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n1 || true)
  fi
  [ -n "$tarball" ] || { log "could not fetch the source of $pkg $version"; exit 1; }
  echo "$tarball"
}

toolchain="$root/cmake/mingw-w64.cmake"
# shellcheck source=dep-recipes.sh
source "$here/dep-recipes.sh"
declare -A version
for pkg in "${packages[@]}"; do
  version[$pkg]=$(sourceVersion "$pkg")
done

key=$( {
  for pkg in "${packages[@]}"; do echo "$pkg ${version[$pkg]}"; done
  "$triple-g++-posix" --version | head -n1
  cat "$here/dep-recipes.sh" "$toolchain"
} | sha256sum | cut -c1-16)
prefix="$cache/$key"
if [ -f "$prefix/.complete" ]; then
  [ $only_check = 1 ] || log "dependencies cached in $prefix"
  echo "$prefix"
  exit 0
fi
[ $only_check = 0 ] || exit 1

work="$cache/work-$key"
# Dependencies a run that was stopped (a time-out, an interrupt) installed stay: their names are in
# .built. The one it was building starts again.
built="$prefix/.built"
rm -rf "$work"
mkdir -p "$work" "$prefix"
touch "$built"
export SIGHTRA_WINDOWS_PREFIX="$prefix"
# Each step logs into the work folder; a failing step shows the end of its log.
timed() {
  local start=$SECONDS out="$work/$1.log"
  if ! "$1" >"$out" 2>&1; then
    tail -n 40 "$out" >&2
    log "$1 failed (log: $out)"
    exit 1
  fi
  log "$1 done in $((SECONDS - start)) s"
}

log "building into $prefix"
for step in buildOpenssl buildSqlite buildPoco buildBoost buildFmt buildSpdlog buildGoogletest; do
  if grep -qx "$step" "$built"; then
    log "$step already done by an earlier run"
    continue
  fi
  timed "$step"
  echo "$step" >>"$built"
done
for pkg in "${packages[@]}"; do echo "$pkg ${version[$pkg]}"; done >"$prefix/versions.txt"
touch "$prefix/.complete"
rm -rf "$work"
echo "$prefix"
