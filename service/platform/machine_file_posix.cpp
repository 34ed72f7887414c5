// The station's machine-wide file, written by root without following links.
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorbal::Platform {
namespace {

// Closes a descriptor when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int descriptor = -1) : descriptor_(descriptor) {}
    ~Descriptor() {
        if (descriptor_ >= 0) close(descriptor_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    void reset(int descriptor) {
        if (descriptor_ >= 0) close(descriptor_);
        descriptor_ = descriptor;
    }
    int get() const { return descriptor_; }
    int release() {
        const int descriptor = descriptor_;
        descriptor_ = -1;
        return descriptor;
    }

private:
    int descriptor_;
};

// Opens every folder of `folder` from the root (or the working folder) down, never through a link,
// making the missing ones; -1 with the reason in `error`.
int openFolderNoFollow(const std::string& folder, std::string& error) {
    Descriptor current(open(folder.rfind('/', 0) == 0 ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::size_t start = 0;
    while (current.get() >= 0 && start < folder.size()) {
        const std::size_t end = std::min(folder.find('/', start), folder.size());
        const std::string name = folder.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") continue;
        int next = openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && mkdirat(current.get(), name.c_str(), 0755) == 0)
            next = openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            error = errno == ELOOP || errno == ENOTDIR ? name + ": a link or no folder stands in its place"
                                                       : name + ": " + std::strerror(errno);
            return -1;
        }
        current.reset(next);
    }
    if (current.get() < 0 && error.empty()) error = std::strerror(errno);
    return current.release();
}

std::string randomLetters(int count) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device source;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(kLetters) - 2);
    std::string letters;
    for (int i = 0; i < count; ++i) letters.push_back(kLetters[pick(source)]);
    return letters;
}

bool writeAll(int descriptor, const std::string& content) {
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t count = write(descriptor, content.data() + written, content.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        written += static_cast<std::size_t>(count);
    }
    return true;
}

}  // namespace

bool replaceMachineFile(const std::string& path, const std::string& content, std::string& error) {
    const std::size_t cut = path.rfind('/');
    const std::string folder = cut == std::string::npos ? std::string(".") : path.substr(0, cut);
    const std::string name = path.substr(cut == std::string::npos ? 0 : cut + 1);
    Descriptor directory(openFolderNoFollow(folder, error));
    if (directory.get() < 0) return false;
    // A draft name nobody made before: whatever stands at another name (a link planted there among
    // others) is neither opened nor removed.
    std::string draft;
    Descriptor file;
    for (int attempt = 0; attempt < 10 && file.get() < 0; ++attempt) {
        draft = name + "." + randomLetters(8) + ".new";
        file.reset(openat(directory.get(), draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (file.get() < 0 && errno != EEXIST) break;
    }
    if (file.get() < 0) {
        error = draft + ": " + std::strerror(errno);
        return false;
    }
    // Every user's agent reads it, whatever the writer's umask.
    const bool written = fchmod(file.get(), 0644) == 0 && writeAll(file.get(), content) && fsync(file.get()) == 0;
    if (!written || renameat(directory.get(), draft.c_str(), directory.get(), name.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        unlinkat(directory.get(), draft.c_str(), 0);  // the writer's own file: made by it just now
        return false;
    }
    fsync(directory.get());
    return true;
}

bool ownedByAdministrators(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && (info.st_uid == 0 || info.st_uid == geteuid());
}

}  // namespace quorbal::Platform
