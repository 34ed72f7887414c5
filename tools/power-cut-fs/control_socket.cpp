/*
 * Takes commands over a Unix socket and applies them to the mounted file system. One thread
 * accepts a connection, reads one line, answers it and closes, so commands run one after another.
 * They reach the journal only under the mount's mutex, which the file operations share. A cut
 * holds that mutex to kill and roll back, then lets it go while the process dies.
 */
#include "control_socket.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace power_cut {
namespace {

// Gone, or a zombie with no thread left that could still be inside the mount.
bool processEnded(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) return true;
    std::string line;
    bool zombie = false;
    int threads = 1;
    while (std::getline(status, line)) {
        if (line.rfind("State:", 0) == 0) zombie = line.find('Z') != std::string::npos || line.find('X') != std::string::npos;
        if (line.rfind("Threads:", 0) == 0) threads = std::stoi(line.substr(8));
    }
    // A leader that has exited shows as a zombie while its other threads run on, so state Z with 4
    // threads still counts as alive.
    return zombie && threads <= 1;
}

}  // namespace

ControlSocket::ControlSocket(const std::string& path, MountState& mount) : path_(path), mount_(mount) {
    sockaddr_un address {};
    // A path as long as the field is refused too, because the last byte must hold the terminator.
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("control socket path too long");
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    unlink(path.c_str());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0)
        throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
    thread_ = std::thread([this] { serve(); });
}

ControlSocket::~ControlSocket() {
    // Wakes the thread out of accept4, whose error ends serve(); without it the join could wait
    // for ever.
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
    unlink(path_.c_str());
}

void ControlSocket::serve() {
    for (;;) {
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR) continue;
            return;
        }
        std::string command;
        char c = 0;
        while (read(client, &c, 1) == 1 && c != '\n') command.push_back(c);
        const std::string reply = answer(command) + "\n";
        if (write(client, reply.data(), reply.size()) < 0) {
            // the asker is gone; nothing to tell
        }
        close(client);
    }
}

std::string ControlSocket::answer(const std::string& command) {
    std::istringstream words(command);
    std::string verb;
    pid_t victim = 0;  // or the count of fail-sync
    // "cut 1234" gives victim 1234; a bare "cut" leaves it 0, so nothing is killed or waited for.
    words >> verb >> victim;
    if (verb == "pending") {
        std::lock_guard<std::mutex> lock(mount_.mutex);
        return "pending files=" + std::to_string(mount_.journal.unsyncedFiles()) +
               " entries=" + std::to_string(mount_.journal.unsyncedEntries());
    }
    if (verb == "fail-sync") {
        std::lock_guard<std::mutex> lock(mount_.mutex);
        mount_.journal.failNextSyncs(static_cast<std::size_t>(victim));
        return "fail-sync " + std::to_string(victim);
    }
    if (verb != "cut" && verb != "torn") return "error unknown command";
    CutReport report;
    {
        std::lock_guard<std::mutex> lock(mount_.mutex);
        // Set before the lock is let go, so an operation queued on the mutex finds the power off
        // instead of changing the rolled-back tree.
        mount_.cutting = true;
        if (victim > 0) kill(victim, SIGKILL);
        report = mount_.journal.cut(verb == "torn");
    }
    // What the dying process still asks for fails, so that nothing of it lands after the cut.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The mutex is free during this wait: the victim's threads may be blocked in requests to this
    // mount and need those to return EIO before they can die.
    while (victim > 0 && !processEnded(victim) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
        std::lock_guard<std::mutex> lock(mount_.mutex);
        mount_.cutting = false;
    }
    return "cut files=" + std::to_string(report.files) + " entries=" + std::to_string(report.entries) +
           " conflicts=" + std::to_string(report.conflicts) + " torn=" + std::to_string(report.tornBytes);
}

}  // namespace power_cut
