#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace quorbal {

// Calls `ping` every `interval` on a thread of its own until destroyed, for the stretches in which the
// main loop cannot (a restart waiting for the server to stop): the service manager's watchdog must not
// take a slow stop for a hung process. A zero interval pings never.
class WatchdogFeeder {
public:
    WatchdogFeeder(std::chrono::milliseconds interval, std::function<void()> ping);
    ~WatchdogFeeder();
    WatchdogFeeder(const WatchdogFeeder&) = delete;
    WatchdogFeeder& operator=(const WatchdogFeeder&) = delete;

private:
    void run();

    const std::chrono::milliseconds interval_;
    const std::function<void()> ping_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace quorbal
