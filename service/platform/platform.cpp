/*
 * Linux side of the platform layer: finds the user's folders and the executable, creates
 * directories and private files, starts a second copy of the program and sets a socket option. The
 * functions share no state and report failure through an empty string or false, not by throwing
 * their own errors. The folder roots rest on homeFolder, and spawnSelf rests on executablePath.
 */
#include "platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorbal::Platform {
namespace {

// An unset or empty HOME falls back to the home directory in the user's passwd entry.
std::string homeFolder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return home;
    const passwd* entry = getpwuid(getuid());
    if (entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
    return {};
}

std::string withTrailingSeparator(std::string path) {
    if (!path.empty() && path.back() != kSeparator) path.push_back(kSeparator);
    return path;
}

}  // namespace

std::string applicationDataRoot() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // Only an absolute XDG_DATA_HOME is used; a relative one would depend on the working directory
    // and is ignored.
    if (xdg != nullptr && *xdg == '/') return withTrailingSeparator(xdg);
    const std::string home = homeFolder();
    if (home.empty()) return {};
    return withTrailingSeparator(home) + ".local/share/";
}

std::string documentsRoot() {
    const std::string home = homeFolder();
    if (home.empty()) return {};
    return withTrailingSeparator(home) + "Documents/";
}

std::string executablePath() {
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer));
    // readlink cuts a long path without an error, so a completely filled buffer counts as failure.
    // It writes no terminating zero either, hence the explicit length below.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(buffer)) return {};
    return std::string(buffer, static_cast<size_t>(length));
}

void setConsoleCodePages() {}

// Starts the same executable with this environment but without this process's arguments. True
// means that the new process was started, not that it goes on running.
bool spawnSelf() {
    const std::string path = executablePath();
    if (path.empty()) return false;
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};

    // The new process starts clean: no blocked signals, no descriptors of this one.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attributes, &empty);
    // Without this flag the signal mask set above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Closes everything from descriptor 3 up; standard input, output and error stay shared with
    // the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    pid_t child = 0;
    const int result = posix_spawn(&child, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return result == 0;
}

// Creates each missing level in turn: "/a/b/" tries "/a", "/a/b" and "/a/b/". The mode, reduced by
// the umask, goes to every level created here, while existing folders keep theirs.
bool makeDirectories(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    std::string partial;
    size_t position = 0;
    while (position != std::string::npos) {
        // Searching from position + 1 steps over a leading separator, so the root itself is never
        // passed to mkdir.
        position = path.find(kSeparator, position + 1);
        partial = path.substr(0, position);
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return false;
    }
    struct stat info {};
    // EEXIST is also what mkdir gives for a plain file of that name, so the final check makes sure
    // that the path is a directory.
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void makeDirectory(const std::string& path) {
    mkdir(path.c_str(), 0755);
}

std::string createPrivateFile(const std::string& folder, const std::string& prefix,
                              const std::string& suffix) {
    std::string pattern = withTrailingSeparator(folder) + prefix + "XXXXXX" + suffix;
    // mkstemps replaces the six X in place and needs the suffix length to find them; afterwards
    // pattern holds the real name. It creates the file exclusively, so an existing file is never
    // reused.
    const int descriptor = mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (descriptor < 0) return {};
    // Only the name is handed back; the empty file stays on disk, and the caller has to remove it.
    close(descriptor);
    return pattern;
}

// With TCP_DEFER_ACCEPT the kernel wakes the listener when data arrives, not on the bare
// handshake.
bool acceptOnlyWithData(std::intptr_t listeningSocket) {
    // Seconds a silent connection may wait before it is handed over all the same.
    int seconds = 5;
    return setsockopt(static_cast<int>(listeningSocket), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) == 0;
}

bool sendTimeoutBoundsConnect() {
    return true;  // Linux gives up a blocking connect after SO_SNDTIMEO
}

}  // namespace quorbal::Platform
