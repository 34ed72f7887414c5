#!/usr/bin/env bash
# Cross-builds the agent's dependencies for 64-bit Windows from Debian's source packages:
# static OpenSSL, SQLite, Poco (the components the agent uses), Boost.JSON, fmt, spdlog and
# GoogleTest. The result lands in a cache folder outside the clone, keyed by the source versions,
# the compiler and this script, so later runs on the same machine reuse it.
# Prints the prefix folder on its last line.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
triple=x86_64-w64-mingw32
jobs=${SIGHTRA_JOBS:-2}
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

packages=(openssl sqlite3 poco boost1.81 fmtlib spdlog googletest)
declare -A version
for pkg in "${packages[@]}"; do
  version[$pkg]=$(sourceVersion "$pkg")
done

key=$( {
  for pkg in "${packages[@]}"; do echo "$pkg ${version[$pkg]}"; done
  "$triple-g++-posix" --version | head -n1
  cat "$0" "$root/cmake/mingw-w64.cmake"
} | sha256sum | cut -c1-16)
prefix="$cache/$key"
if [ -f "$prefix/.complete" ]; then
  log "dependencies cached in $prefix"
  echo "$prefix"
  exit 0
fi

work="$cache/work-$key"
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix"
export SIGHTRA_WINDOWS_PREFIX="$prefix"
toolchain="$root/cmake/mingw-w64.cmake"
unpack() { # tarball -> prints the folder it unpacked to
  local dir="$work/$(basename "$1" | sed 's/\.orig\.tar\..*//')"
  mkdir -p "$dir"
  tar -xf "$1" -C "$dir" --strip-components=1 "${@:2}"
  echo "$dir"
}
cmakeBuild() { # source folder, build folder, extra arguments
  local src=$1 bld=$2
  shift 2
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$bld" -j"$jobs"
  cmake --install "$bld"
}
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

buildOpenssl() {
  local src
  src=$(unpack "$(upstreamTarball openssl "${version[openssl]}")")
  (cd "$src" &&
    ./Configure mingw64 no-shared no-tests --cross-compile-prefix="$triple-" \
      --prefix="$prefix" --libdir=lib &&
    make -j"$jobs" build_libs &&
    make install_dev)
}

# The amalgamation is generated natively (it needs tclsh), then compiled for Windows. The options
# follow Debian's own build of the library.
buildSqlite() {
  local src
  src=$(unpack "$(upstreamTarball sqlite3 "${version[sqlite3]}")")
  (cd "$src" && ./configure --disable-tcl && make sqlite3.c)
  mkdir -p "$prefix/include" "$prefix/lib"
  "$triple-gcc-posix" -O2 -c "$src/sqlite3.c" -o "$work/sqlite3.o" \
    -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_UNLOCK_NOTIFY \
    -DSQLITE_SECURE_DELETE -DSQLITE_MAX_VARIABLE_NUMBER=250000 -DSQLITE_ENABLE_DBSTAT_VTAB
  "$triple-ar" rcs "$prefix/lib/libsqlite3.a" "$work/sqlite3.o"
  cp "$src/sqlite3.h" "$src/sqlite3ext.h" "$prefix/include/"
}

# Poco: only the components the agent uses. SQLite is the library above (Poco's bundled copy is
# older than the features the agent relies on); zlib, PCRE and expat stay bundled.
buildPoco() {
  local src shims="$work/poco-shims"
  src=$(unpack "$(upstreamTarball poco "${version[poco]}")")
  # Poco names two Windows headers with capitals; the mingw headers are lower case.
  mkdir -p "$shims"
  echo '#include <winsock2.h>' >"$shims/Winsock2.h"
  echo '#include <iphlpapi.h>' >"$shims/Iphlpapi.h"
  # mingw defines a macro named like one of the ICMP enumerators; the agent sends no ICMP.
  sed -i 's|^file(GLOB SRCS_G "src/\*.cpp")$|&\nlist(FILTER SRCS_G EXCLUDE REGEX "/ICMP[^/]*\\\\.cpp$")|' \
    "$src/Net/CMakeLists.txt"
  grep -q 'EXCLUDE REGEX "/ICMP' "$src/Net/CMakeLists.txt"
  # SQLite from this prefix, without unbundling the rest.
  sed -i 's/^if(POCO_UNBUNDLED)$/if(TRUE)/' "$src/Data/SQLite/CMakeLists.txt"
  sed -i 's/^if(@POCO_UNBUNDLED@)$/if(TRUE)/' "$src/Data/SQLite/cmake/PocoDataSQLiteConfig.cmake"
  local off=()
  for c in ENCODINGS XML MONGODB REDIS PDF SEVENZIP CPPPARSER POCODOC PAGECOMPILER \
           PAGECOMPILER_FILE2PAGE JWT APACHECONNECTOR DATA_MYSQL DATA_POSTGRESQL DATA_ODBC \
           ACTIVERECORD ACTIVERECORD_COMPILER NETSSL_WIN TESTS; do
    off+=("-DENABLE_$c=OFF")
  done
  cmakeBuild "$src" "$work/poco-build" "${off[@]}" \
    -DENABLE_FOUNDATION=ON -DENABLE_UTIL=ON -DENABLE_JSON=ON -DENABLE_ZIP=ON -DENABLE_CRYPTO=ON \
    -DENABLE_DATA=ON -DENABLE_DATA_SQLITE=ON -DENABLE_NET=ON -DENABLE_NETSSL=ON \
    -DFORCE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON -DOPENSSL_ROOT_DIR="$prefix" \
    -DCMAKE_MC_COMPILER="$(command -v "$triple-windmc")" \
    -DCMAKE_CXX_FLAGS="-I$shims"
}

# Boost: headers, and the compiled Boost.JSON (with what it needs) through Boost's own build tool,
# which also writes the CMake package files.
buildBoost() {
  local src
  src=$(unpack "$(upstreamTarball boost1.81 "${version[boost1.81]}")" \
    --exclude='*/doc/*' --exclude='*/libs/*/test/*' --exclude='*/libs/*/example/*')
  (cd "$src" &&
    ./bootstrap.sh --with-libraries=json,system,container &&
    echo "using gcc : mingw : $triple-g++-posix : <archiver>$triple-ar <ranlib>$triple-ranlib ;" \
      >user-config.jam &&
    ./b2 -j"$jobs" -d0 --user-config=user-config.jam toolset=gcc-mingw target-os=windows \
      address-model=64 architecture=x86 binary-format=pe abi=ms threading=multi link=static \
      variant=release --layout=system --prefix="$prefix" \
      --with-json --with-system --with-container install)
}

buildFmt() {
  cmakeBuild "$(unpack "$(upstreamTarball fmtlib "${version[fmtlib]}")")" "$work/fmt-build" \
    -DFMT_TEST=OFF -DFMT_DOC=OFF
}

buildSpdlog() {
  cmakeBuild "$(unpack "$(upstreamTarball spdlog "${version[spdlog]}")")" "$work/spdlog-build" \
    -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF \
    -DCMAKE_PREFIX_PATH="$prefix"
}

buildGoogletest() {
  cmakeBuild "$(unpack "$(upstreamTarball googletest "${version[googletest]}")")" \
    "$work/googletest-build" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

log "building into $prefix"
for step in buildOpenssl buildSqlite buildPoco buildBoost buildFmt buildSpdlog buildGoogletest; do
  timed "$step"
done
for pkg in "${packages[@]}"; do echo "$pkg ${version[$pkg]}"; done >"$prefix/versions.txt"
touch "$prefix/.complete"
rm -rf "$work"
echo "$prefix"
