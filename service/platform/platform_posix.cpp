#include "platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <fcntl.h>
#include <istream>
#include <ostream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "descriptor_stream.h"

extern char** environ;

namespace quorbal::Platform {
namespace {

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

// O_NONBLOCK keeps a FIFO in the file's place from blocking the open; the type check then refuses it.
int openRegularNoFollow(const std::string& path, int flags, std::string& error) {
    const int descriptor = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        error = errno == ELOOP ? "a symbolic link stands in its place" : std::strerror(errno);
        return -1;
    }
    struct stat info {};
    if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "not a regular file";
        close(descriptor);
        return -1;
    }
    fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    return descriptor;
}

}  // namespace

std::unique_ptr<std::ostream> openPrivateNoFollow(const std::string& path, std::string& error) {
    // Truncated only once the descriptor is known to be a regular file.
    const int descriptor = openRegularNoFollow(path, O_WRONLY | O_CREAT, error);
    if (descriptor < 0) return nullptr;
    if (ftruncate(descriptor, 0) != 0) {
        error = std::strerror(errno);
        close(descriptor);
        return nullptr;
    }
    return std::make_unique<DescriptorStream<std::ostream>>(descriptor, std::ios::out | std::ios::binary);
}

std::unique_ptr<std::istream> openReadNoFollow(const std::string& path, std::string& error) {
    const int descriptor = openRegularNoFollow(path, O_RDONLY, error);
    if (descriptor < 0) return nullptr;
    return std::make_unique<DescriptorStream<std::istream>>(descriptor, std::ios::in | std::ios::binary);
}

std::string applicationDataRoot() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && *xdg == '/') return withTrailingSeparator(xdg);
    const std::string home = homeFolder();
    if (home.empty()) return {};
    return withTrailingSeparator(home) + ".local/share/";
}

std::string stationSeedFile() {
    return "/etc/sightra-agent/seed.conf";
}

std::string documentsRoot() {
    const std::string home = homeFolder();
    if (home.empty()) return {};
    return withTrailingSeparator(home) + "Documents/";
}

std::string executablePath() {
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer));
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(buffer)) return {};
    return std::string(buffer, static_cast<size_t>(length));
}

void setConsoleCodePages() {}

int spawnSelf(std::string& error) {
    // The link's text names a replaced binary "<path> (deleted)"; the link itself still runs it.
    static const char* const kSelf = "/proc/self/exe";
    std::string name = executablePath();
    static const std::string kDeleted = " (deleted)";
    if (name.size() > kDeleted.size() && name.compare(name.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        name.resize(name.size() - kDeleted.size());
    if (name.empty()) name = kSelf;
    char* const argv[] = {name.data(), nullptr};

    // The new process starts clean: no blocked signals, no descriptors of this one.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attributes, &empty);
    sigset_t ignoredHere;
    sigemptyset(&ignoredHere);
    sigaddset(&ignoredHere, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &ignoredHere);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // WATCHDOG_PID names this process: without it the new one takes the watchdog pings over.
    std::vector<char*> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "WATCHDOG_PID=", 13) != 0) environment.push_back(*entry);
    }
    environment.push_back(nullptr);

    pid_t child = 0;
    const int result = posix_spawn(&child, kSelf, &actions, &attributes, argv, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    error = result == 0 ? std::string() : std::strerror(result);
    return result == 0 ? static_cast<int>(child) : 0;
}

void ignoreBrokenPipe() {
    std::signal(SIGPIPE, SIG_IGN);
}

bool makeDirectories(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    std::string partial;
    size_t position = 0;
    while (position != std::string::npos) {
        position = path.find(kSeparator, position + 1);
        partial = path.substr(0, position);
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return false;
    }
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void makeDirectory(const std::string& path) {
    mkdir(path.c_str(), 0755);
}

bool disableCoreDumps() {
    const rlimit none{0, 0};
    const bool limited = setrlimit(RLIMIT_CORE, &none) == 0;
    const bool undumpable = prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    return limited && undumpable;
}

bool makePrivateFolder(const std::string& path) {
    if (!makeDirectories(path, 0700)) return false;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    if ((info.st_mode & 077) == 0) return true;
    return chmod(path.c_str(), info.st_mode & 0700) == 0;
}

bool makePrivateFile(const std::string& path) {
    const int descriptor = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) return false;
    struct stat info {};
    bool done = fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode);
    if (done && (info.st_mode & 077) != 0) done = fchmod(descriptor, info.st_mode & 0700) == 0;
    close(descriptor);
    return done;
}

std::string createPrivateFile(const std::string& folder, const std::string& prefix,
                              const std::string& suffix) {
    std::string pattern = withTrailingSeparator(folder) + prefix + "XXXXXX" + suffix;
    const int descriptor = mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (descriptor < 0) return {};
    close(descriptor);
    return pattern;
}

// OpenSSL's default paths are the system store (/etc/ssl/certs).
void trustSystemAuthorities(ssl_ctx_st* /*context*/) {}

namespace {

bool syncPath(const std::string& path, int flags) {
    const int descriptor = open(path.c_str(), flags | O_CLOEXEC);
    if (descriptor < 0) return false;
    const bool synced = fsync(descriptor) == 0;
    return close(descriptor) == 0 && synced;
}

}  // namespace

bool syncFile(const std::string& path) {
    return syncPath(path, O_RDONLY);
}

bool syncFolder(const std::string& path) {
    return syncPath(path, O_RDONLY | O_DIRECTORY);
}

bool acceptOnlyWithData(std::intptr_t listeningSocket) {
    // Seconds a silent connection may wait before it is handed over all the same.
    int seconds = 5;
    return setsockopt(static_cast<int>(listeningSocket), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) == 0;
}

void interruptBlockedCalls(std::intptr_t /*socket*/) {}

bool receiveTimeoutBoundsAccept() {
    return true;  // Linux gives up a blocking accept after SO_RCVTIMEO
}

bool sendTimeoutBoundsConnect() {
    return true;  // Linux gives up a blocking connect after SO_SNDTIMEO
}

}  // namespace quorbal::Platform
