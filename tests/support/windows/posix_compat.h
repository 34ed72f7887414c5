#pragma once

// The few POSIX calls the tests use, in terms of the Windows C runtime. Force-included into the
// test sources of a Windows build only.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <direct.h>
#include <fcntl.h>
#include <io.h>

// A descriptor that a started program does not inherit.
#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif

inline int setenv(const char* name, const char* value, int overwrite) {
    if (overwrite == 0 && std::getenv(name) != nullptr) return 0;
    return _putenv_s(name, value);
}

// An empty value removes the variable.
inline int unsetenv(const char* name) {
    return _putenv_s(name, "");
}

inline char* mkdtemp(char* pattern) {
    if (_mktemp_s(pattern, std::strlen(pattern) + 1) != 0) return nullptr;
    return _mkdir(pattern) == 0 ? pattern : nullptr;
}

inline std::time_t timegm(std::tm* time) {
    return _mkgmtime(time);
}

// A symbolic link at `link` naming `target`, the way Windows makes one without elevation (developer
// mode); -1 when the system refuses. Declared here so that the tests need not include windows.h.
extern "C" __declspec(dllimport) unsigned char __stdcall CreateSymbolicLinkA(const char* link, const char* target,
                                                                             unsigned long flags);
inline int symlink(const char* target, const char* link) {
    constexpr unsigned long kAllowUnprivilegedCreate = 0x2;
    return CreateSymbolicLinkA(link, target, kAllowUnprivilegedCreate) != 0 ? 0 : -1;
}
