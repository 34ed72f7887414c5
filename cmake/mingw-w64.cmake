# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (POSIX threads variant, needed by
# std::thread). SIGHTRA_WINDOWS_PREFIX names the folder of the cross-built dependencies.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_AR ${triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${triple}-ranlib CACHE FILEPATH "")

if(NOT SIGHTRA_WINDOWS_PREFIX AND DEFINED ENV{SIGHTRA_WINDOWS_PREFIX})
  set(SIGHTRA_WINDOWS_PREFIX $ENV{SIGHTRA_WINDOWS_PREFIX})
endif()
# Try-compile projects get the toolchain file too; hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SIGHTRA_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${SIGHTRA_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 7 and later; asio and the shell folder calls need the value spelled out.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601)
# One self-contained executable: no libstdc++, libgcc or winpthread DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
