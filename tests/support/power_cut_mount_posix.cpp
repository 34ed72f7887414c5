/*
 * Runs the file system tool as a child process over a scratch folder and commands it through a
 * unix stream socket. The constructor returns only once the tool is ready, so commands can follow
 * at once. Every command opens a connection of its own, and a power cut is one such command. The
 * destructor stops the tool before it clears the folders.
 */
#include "power_cut_mount.h"

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "temp_home.h"
#include "wait_until.h"

namespace quorbal::Testing {
namespace {

std::string toolBinary() {
    return std::string(SIGHTRA_BINARY_DIR) + "/tools/power-cut-fs/sightra-power-cut-fs";
}

// A mounted folder has another device number than its parent; before the mount both share one. A
// failed stat counts as not mounted.
bool mounted(const std::string& mount, const std::string& parent) {
    struct stat inner {};
    struct stat outer {};
    return stat(mount.c_str(), &inner) == 0 && stat(parent.c_str(), &outer) == 0 && inner.st_dev != outer.st_dev;
}

}  // namespace

std::string PowerCutMount::unavailable() {
    if (geteuid() != 0) return "the power-cut file system is mounted as root only";
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
    if (access(toolBinary().c_str(), X_OK) != 0) return "sightra-power-cut-fs was not built (libfuse3-dev missing)";
    return {};
}

PowerCutMount::PowerCutMount(unsigned seed)
    : scratch_(makeScratchFolder("sightra-power-cut-")),
      backing_(scratch_ + "/backing"),
      mount_(scratch_ + "/mount"),
      control_(scratch_ + "/control") {
    mkdir(backing_.c_str(), 0755);
    mkdir(mount_.c_str(), 0755);
    tool_ = std::make_unique<ChildProcess>(toolBinary(),
                                           std::vector<std::string>{backing_, mount_, control_, std::to_string(seed)});
    // Until the mount appears, writes to its path would land in the plain folder beneath; until
    // the control path exists, command() cannot connect.
    if (!waitUntil([&] { return mounted(mount_, scratch_) && access(control_.c_str(), F_OK) == 0; },
                   std::chrono::seconds(10)))
        throw std::runtime_error("the power-cut file system did not mount");
}

PowerCutMount::~PowerCutMount() {
    tool_->signal(SIGTERM);
    if (!tool_->waitForExit(std::chrono::seconds(10))) tool_.reset();
    // A mount that outlived the tool is detached even if busy, so that removeTree does not descend
    // into it.
    if (mounted(mount_, scratch_)) umount2(mount_.c_str(), MNT_DETACH);
    removeTree(scratch_);
}

std::string PowerCutMount::command(const std::string& line) const {
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, control_.c_str(), sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) close(fd);
        throw std::runtime_error("cannot reach the power-cut file system: " + std::string(std::strerror(errno)));
    }
    const std::string request = line + "\n";
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        close(fd);
        throw std::runtime_error("cannot command the power-cut file system");
    }
    // Reading stops at the line feed, which is dropped, or at end of stream or an error, keeping
    // what came before.
    std::string answer;
    char c = 0;
    while (read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
    close(fd);
    return answer;
}

// cut(42, true) sends "torn 42"; cut() sends "cut".
std::string PowerCutMount::cut(pid_t victim, bool torn) const {
    return command(std::string(torn ? "torn" : "cut") + (victim > 0 ? " " + std::to_string(victim) : ""));
}

}  // namespace quorbal::Testing
