# How each dependency of the Windows build is cross-built; sourced by build-deps.sh. The cache key
# covers this file, so a change here builds everything anew. Uses: triple, jobs, work, prefix,
# toolchain, version[] and upstreamTarball from build-deps.sh.

# Source packages, in build order of their recipes below.
packages=(openssl sqlite3 poco boost1.81 fmtlib spdlog googletest)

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

# -O1 in place of OpenSSL's -O3: the ciphers and digests the agent's connections spend their time
# in are assembly either way, and the C around them takes less build time at -O1.
buildOpenssl() {
  local src
  src=$(unpack "$(upstreamTarball openssl "${version[openssl]}")")
  (cd "$src" &&
    ./Configure mingw64 no-shared no-tests --cross-compile-prefix="$triple-" \
      --prefix="$prefix" --libdir=lib "CFLAGS=-Wall -O1" &&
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
  local src shims="$prefix/include"
  src=$(unpack "$(upstreamTarball poco "${version[poco]}")")
  # Poco names two Windows headers with capitals, also in its public headers; the mingw headers
  # are lower case.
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
  # A Poco file's build time goes mostly to the Windows and standard headers, so its C++ files are
  # compiled in batches (a unity build). A file that declares file-local names (an anonymous
  # namespace, a static, a macro or a using-directive at file level) could clash with or change a
  # neighbour in its batch: it is compiled alone, as are the bundled C libraries.
  local alone
  alone=$(cd "$src" && grep -lP '^\s*static |^#\s*define |^using namespace' -- */src/*.cpp */*/src/*.cpp
          grep -lzP '\n\s*namespace\s*\{' -- */src/*.cpp */*/src/*.cpp)
  cat >"$work/poco-unity.cmake" <<'UNITY'
set(CMAKE_UNITY_BUILD ON)
function(poco_compile_alone dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(alone "")
    foreach(source IN LISTS sources)
      get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
      if(path MATCHES "\\.c$" OR path IN_LIST POCO_ALONE)
        list(APPEND alone "${path}")
      endif()
    endforeach()
    if(alone)
      set_source_files_properties(${alone} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    poco_compile_alone("${subdir}")
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL poco_compile_alone "${CMAKE_SOURCE_DIR}")
UNITY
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
    -DCMAKE_CXX_FLAGS="-I$shims" \
    -DCMAKE_PROJECT_Poco_INCLUDE="$work/poco-unity.cmake" \
    -DPOCO_ALONE="$(sed "s|^|$src/|" <<<"$alone" | sort -u | paste -sd';')"
}

# Boost: headers, and the compiled Boost.JSON (with what it needs) through Boost's own build tool,
# which also writes the CMake package files.
buildBoost() {
  local src
  src=$(unpack "$(upstreamTarball boost1.81 "${version[boost1.81]}")" \
    --exclude='*/doc/*' --exclude='*/libs/*/test/*' --exclude='*/libs/*/example/*')
  # Debian's tarball carries the grammar of Boost's build tool without the parser made from it.
  (cd "$src/tools/build/src/engine" && { [ -f jamgram.cpp ] || bison -y -d -o jamgram.cpp jamgram.y; })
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
