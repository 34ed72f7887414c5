#include "platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <istream>
#include <ostream>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A stream that owns the descriptor it was opened on.
template <typename Stream>
class DescriptorStream : public Stream {
public:
    DescriptorStream(int descriptor, std::ios::openmode mode) : Stream(nullptr), buffer_(descriptor, mode) {
        this->rdbuf(&buffer_);
    }

private:
    __gnu_cxx::stdio_filebuf<char> buffer_;
};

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
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    pid_t child = 0;
    const int result = posix_spawn(&child, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return result == 0;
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

std::string createPrivateFile(const std::string& folder, const std::string& prefix,
                              const std::string& suffix) {
    std::string pattern = withTrailingSeparator(folder) + prefix + "XXXXXX" + suffix;
    const int descriptor = mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (descriptor < 0) return {};
    close(descriptor);
    return pattern;
}

}  // namespace quorbal::Platform
