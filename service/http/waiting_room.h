#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <Poco/Net/StreamSocket.h>

#include "connection_guard.h"

namespace quorbal::Engine::Test {

// A connection that has sent nothing yet, with the guard's watch over it: its peer's share and the
// head deadline keep running while it waits. It is moved from thread to thread, never copied, so
// that the thread that closes its socket also frees it.
struct WaitingConnection {
    std::unique_ptr<Poco::Net::StreamSocket> socket;
    std::unique_ptr<ConnectionGuard::Watch> watch;
};

// Holds connections until their first bytes arrive, so that a client that connects and sends
// nothing takes no request thread: one thread polls them all and hands each on once it can be read
// (its bytes came or its client left); one the guard shut (at the head deadline, or at a stop) it
// closes itself, since not every system lets a poll see that. At most `capacity`
// wait; a new one past that closes the one that has waited longest. The thread starts with the first
// connection that waits and ends once none has waited for `idleTime`.
class WaitingRoom {
public:
    using Ready = std::function<void(WaitingConnection)>;

    WaitingRoom(std::size_t capacity, std::chrono::microseconds idleTime, Ready ready);
    // Closes the connections still waiting.
    ~WaitingRoom();
    WaitingRoom(const WaitingRoom&) = delete;
    WaitingRoom& operator=(const WaitingRoom&) = delete;

    void admit(WaitingConnection connection);
    std::size_t waiting() const;

private:
    void run();

    const std::size_t capacity_;
    const std::chrono::microseconds idleTime_;
    const Ready ready_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::list<WaitingConnection> arrivals_;  // not yet polled
    std::size_t polled_ = 0;                 // held by the polling thread
    bool stopping_ = false;
    bool polling_ = false;  // thread_ runs and has not decided to end
    std::thread thread_;
};

}  // namespace quorbal::Engine::Test
