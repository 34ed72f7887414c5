#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorbal::Testing {

// A service manager's notification socket for a test: a unix datagram socket in a scratch folder that
// collects what the agent reports (READY=1, WATCHDOG=1, RELOADING=1, STOPPING=1), with the sender's
// process id and the arrival time, as a manager sees them.
class FakeNotifySocket {
public:
    struct Message {
        std::string text;
        pid_t sender = 0;
        std::chrono::steady_clock::time_point arrived;
        // Whether one of its lines is `state`.
        bool holds(const std::string& state) const;
    };

    FakeNotifySocket();
    ~FakeNotifySocket();
    FakeNotifySocket(const FakeNotifySocket&) = delete;
    FakeNotifySocket& operator=(const FakeNotifySocket&) = delete;

    // NOTIFY_SOCKET for the agent's environment.
    std::string environmentEntry() const { return "NOTIFY_SOCKET=" + path_; }

    // Waits for a message, after the one the last wait returned, holding the line `state` (or, for a
    // `state` ending in '=', a line starting with it) and returns that line.
    std::optional<std::string> waitFor(const std::string& state, std::chrono::milliseconds timeout);
    // Every message received so far, oldest first.
    const std::vector<Message>& messages() const { return messages_; }
    // How many of the messages received so far hold such a line.
    size_t count(const std::string& state) const;

private:
    bool receive(std::chrono::milliseconds timeout);

    std::string folder_;
    std::string path_;
    int descriptor_ = -1;
    std::vector<Message> messages_;
    size_t checked_ = 0;
};

}  // namespace quorbal::Testing
