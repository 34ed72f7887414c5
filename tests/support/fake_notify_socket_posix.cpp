/*
 * Collects the datagrams sent to a unix socket in a scratch folder and searches their text line by
 * line. Messages go into one list in order of arrival, and an index into it marks how far the
 * waits have looked. The socket is read only during a wait, so counts and listings cover just what
 * earlier waits took in.
 */
#include "fake_notify_socket.h"

#include <cstring>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "temp_home.h"

namespace quorbal::Testing {
namespace {

// The line of the message that is `state`, or starts with it when it ends in '='.
std::optional<std::string> matchingLine(const std::string& message, const std::string& state) {
    // With a `state` of "STATUS=" the line "STATUS=ready" matches; with "READY=1" only that exact
    // line does. The emptiness test keeps back() off an empty string.
    const bool prefix = !state.empty() && state.back() == '=';
    std::istringstream lines(message);
    std::string line;
    while (std::getline(lines, line))
        if (line == state || (prefix && line.rfind(state, 0) == 0)) return line;
    return std::nullopt;
}

}  // namespace

bool FakeNotifySocket::Message::holds(const std::string& state) const {
    return matchingLine(text, state).has_value();
}

FakeNotifySocket::FakeNotifySocket() : folder_(makeScratchFolder("sightra-notify-")), path_(folder_ + "/notify") {
    descriptor_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (descriptor_ < 0) throw std::runtime_error("cannot create the notification socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy below includes the terminating null, so the path must be shorter than sun_path; one
    // of exactly that size is refused.
    if (path_.size() >= sizeof(address.sun_path)) throw std::runtime_error("notification socket path too long");
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (bind(descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        throw std::runtime_error("cannot bind the notification socket " + path_);
    // The kernel names each sender, as it does for a service manager.
    const int on = 1;
    if (setsockopt(descriptor_, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0)
        throw std::runtime_error("cannot ask for the senders' credentials");
}

FakeNotifySocket::~FakeNotifySocket() {
    if (descriptor_ >= 0) close(descriptor_);
    removeTree(folder_);
}

bool FakeNotifySocket::receive(std::chrono::milliseconds timeout) {
    pollfd wanted{descriptor_, POLLIN, 0};
    if (poll(&wanted, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buffer[4096];
    iovec data{buffer, sizeof(buffer)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr header{};
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    const ssize_t size = recvmsg(descriptor_, &header, 0);
    if (size < 0) return false;
    Message message{std::string(buffer, static_cast<size_t>(size)), 0, std::chrono::steady_clock::now()};
    // The credentials arrive as ancillary data beside the text; sender stays 0 if none came.
    for (cmsghdr* part = CMSG_FIRSTHDR(&header); part != nullptr; part = CMSG_NXTHDR(&header, part)) {
        if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_CREDENTIALS) continue;
        ucred credentials{};
        std::memcpy(&credentials, CMSG_DATA(part), sizeof(credentials));
        message.sender = credentials.pid;
    }
    messages_.push_back(std::move(message));
    return true;
}

std::optional<std::string> FakeNotifySocket::waitFor(const std::string& state, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Messages passed over here are not looked at by later waits: with WATCHDOG=1 then READY=1
        // received, a wait for READY=1 leaves the first behind, and a later wait for WATCHDOG=1
        // needs a new one.
        for (; checked_ < messages_.size(); ++checked_) {
            if (auto line = matchingLine(messages_[checked_].text, state)) {
                // The return skips the loop's own increment; without this the next wait would find
                // the same message again.
                ++checked_;
                return line;
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The time left is tested first because a negative timeout would make poll wait without
        // end.
        if (left.count() <= 0 || !receive(left)) return std::nullopt;
    }
}

size_t FakeNotifySocket::count(const std::string& state) const {
    size_t found = 0;
    for (const auto& message : messages_)
        if (message.holds(state)) ++found;
    return found;
}

}  // namespace quorbal::Testing
