#include "platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <ifaddrs.h>
#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <vector>
#include <istream>
#include <ostream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "descriptor_stream.h"
#include "write_behind_buffer.h"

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

// Truncated only once the descriptor is known to be a regular file.
int openPrivateForWriting(const std::string& path, std::string& error) {
    const int descriptor = openRegularNoFollow(path, O_WRONLY | O_CREAT, error);
    if (descriptor < 0) return -1;
    if (ftruncate(descriptor, 0) != 0) {
        error = std::strerror(errno);
        close(descriptor);
        return -1;
    }
    return descriptor;
}

constexpr std::uint64_t kWriteBehindChunk = 8 * 1024 * 1024;

// Starts the chunk's way to the disk and waits for the ones before it, so that at most two chunks
// of the file are ever dirty.
void pushChunk(int descriptor, std::uint64_t start, std::uint64_t end) {
    sync_file_range(descriptor, static_cast<off64_t>(start), static_cast<off64_t>(end - start),
                    SYNC_FILE_RANGE_WRITE);
    if (start > 0) {
        sync_file_range(descriptor, 0, static_cast<off64_t>(start),
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    }
}

class WriteBehindStream : public std::ostream {
public:
    explicit WriteBehindStream(int descriptor)
        : std::ostream(nullptr),
          file_(descriptor, std::ios::out | std::ios::binary),
          behind_(file_, kWriteBehindChunk,
                  [descriptor](std::uint64_t start, std::uint64_t end) { pushChunk(descriptor, start, end); }) {
        rdbuf(&behind_);
    }

private:
    __gnu_cxx::stdio_filebuf<char> file_;  // closes the descriptor, after behind_ handed it the rest
    WriteBehindBuffer behind_;
};

}  // namespace

std::unique_ptr<std::ostream> openPrivateNoFollow(const std::string& path, std::string& error) {
    const int descriptor = openPrivateForWriting(path, error);
    if (descriptor < 0) return nullptr;
    return std::make_unique<DescriptorStream<std::ostream>>(descriptor, std::ios::out | std::ios::binary);
}

std::unique_ptr<std::ostream> openWriteBehind(const std::string& path, std::string& error) {
    const int descriptor = openPrivateForWriting(path, error);
    if (descriptor < 0) return nullptr;
    return std::make_unique<WriteBehindStream>(descriptor);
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

namespace {

// Nothing of this image's descriptors reaches the next one: it opens its own listening socket, database
// and log, and an inherited copy would keep the port or the files held.
void closeDescriptorsOnExec() {
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11 lack the flag: mark each open descriptor.
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return;
    const int own = dirfd(folder);
    while (const dirent* entry = readdir(folder)) {
        const int descriptor = std::atoi(entry->d_name);
        if (descriptor < 3 || descriptor == own) continue;
        const int flags = fcntl(descriptor, F_GETFD);
        if (flags >= 0) fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
    }
    closedir(folder);
}

}  // namespace

bool restartSelf(std::string& error) {
    // The link's text names a replaced binary "<path> (deleted)": the path then holds its successor
    // (an upgrade), which is what a restart should run.
    static const char* const kSelf = "/proc/self/exe";
    std::string path = executablePath();
    static const std::string kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        path.resize(path.size() - kDeleted.size());
    if (path.empty()) path = kSelf;
    char* const argv[] = {path.data(), nullptr};

    closeDescriptorsOnExec();
    // The signal mask and pending signals survive an exec: the new image starts holding only the stop
    // signals, so one that arrives during the restart waits for its SignalWake instead of ending it.
    sigset_t none;
    sigset_t previous;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, &previous);
    holdStopSignals();
    execv(path.c_str(), argv);
    const int failure = errno;
    // The file is gone (the package removed): run the image this process runs, under the program's name.
    if (path != kSelf) execv(kSelf, argv);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    error = std::strerror(failure);
    return false;
}

void ignoreBrokenPipe() {
    std::signal(SIGPIPE, SIG_IGN);
}

namespace {

std::string parentFolder(const std::string& path) {
    const size_t cut = path.find_last_of(kSeparator);
    if (cut == std::string::npos) return ".";
    return cut == 0 ? std::string(1, kSeparator) : path.substr(0, cut);
}

// A new entry is durable only once its folder is synced.
bool madeDirectory(const std::string& path, mode_t mode) {
    if (mkdir(path.c_str(), mode) != 0) return errno == EEXIST;
    return syncFolder(parentFolder(path));
}

}  // namespace

bool makeDirectories(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    std::string partial;
    size_t position = 0;
    while (position != std::string::npos) {
        position = path.find(kSeparator, position + 1);
        partial = path.substr(0, position);
        if (partial.empty()) continue;
        if (!madeDirectory(partial, static_cast<mode_t>(mode))) return false;
    }
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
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
    int descriptor = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // SQLite syncs the folder for the journal files it creates, not for the database file.
    const bool created = descriptor >= 0;
    if (!created && errno == EEXIST) descriptor = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return false;
    struct stat info {};
    bool done = fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode);
    if (done && (info.st_mode & 077) != 0) done = fchmod(descriptor, info.st_mode & 0700) == 0;
    if (done && created) done = fsync(descriptor) == 0 && syncFolder(parentFolder(path));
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

DurableWrite writeDurably(const std::string& path, const char* data, std::size_t size, std::string& error) {
    const int descriptor = openPrivateForWriting(path, error);
    if (descriptor < 0) return DurableWrite::NotWritten;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t written = write(descriptor, data + done, size - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        done += static_cast<std::size_t>(written);
    }
    DurableWrite result = DurableWrite::Done;
    if (done < size) {
        error = std::string("write: ") + std::strerror(errno);
        result = DurableWrite::NotWritten;
    } else if (fsync(descriptor) != 0) {
        error = std::string("fsync: ") + std::strerror(errno);
        result = DurableWrite::NotSynced;
    }
    close(descriptor);
    return result;
}

bool acceptOnlyWithData(std::intptr_t listeningSocket) {
    // Seconds a silent connection may wait before it is handed over all the same.
    int seconds = 5;
    return setsockopt(static_cast<int>(listeningSocket), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) == 0;
}

void interruptBlockedCalls(std::intptr_t /*socket*/) {}

bool sendTimeoutBoundsConnect() {
    return true;  // Linux gives up a blocking connect after SO_SNDTIMEO
}

bool acceptedSocketsKeepNoDelay() {
    return true;  // Linux clones an accepted socket from the listening one, its TCP options included
}

std::vector<std::string> ownHostNames() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return {};
    std::string text(name);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return {text};
}

std::vector<std::string> ownAddresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const int family = entry->ifa_addr->sa_family;
        const void* raw = nullptr;
        if (family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        if (family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
        if (raw != nullptr && inet_ntop(family, raw, text, sizeof text) != nullptr) addresses.emplace_back(text);
    }
    freeifaddrs(list);
    return addresses;
}

}  // namespace quorbal::Platform
