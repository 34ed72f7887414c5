#include "waiting_room.h"

#include <cstdint>
#include <system_error>
#include <vector>

#include "socket_wait.h"

namespace quorbal::Engine::Test {
namespace {

// How often the polling thread takes in newcomers while others wait: a newcomer's bytes are seen
// no later than this after they arrive, and so is a connection the guard shut.
const std::chrono::milliseconds kPollSlice(20);

// The guard lets go before the socket closes, or it could shut a later connection given the same
// descriptor.
void closeWaiting(WaitingConnection& connection) {
    connection.watch.reset();
    try {
        connection.socket->close();
    } catch (...) {
        // its client left already
    }
}

}  // namespace

WaitingRoom::WaitingRoom(std::size_t capacity, std::chrono::microseconds idleTime, Ready ready)
    : capacity_(capacity), idleTime_(idleTime), ready_(std::move(ready)) {}

WaitingRoom::~WaitingRoom() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    arrived_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (auto& connection : arrivals_) closeWaiting(connection);
}

void WaitingRoom::admit(WaitingConnection connection) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_) {
            try {
                // Started by the first connection that waits: most servers never see one.
                if (!polling_) {
                    if (thread_.joinable()) thread_.join();  // it ended, or is about to
                    thread_ = std::thread([this] { run(); });
                    polling_ = true;
                }
                arrivals_.push_back(std::move(connection));
                arrived_.notify_all();
                return;
            } catch (const std::system_error&) {
                // no thread to be had: the connection is closed as if the room were full
            }
        }
    }
    closeWaiting(connection);
}

std::size_t WaitingRoom::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_.size() + polled_;
}

void WaitingRoom::run() {
    std::list<WaitingConnection> polled;  // longest waiting first
    std::vector<std::intptr_t> descriptors;
    std::vector<unsigned char> readable;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!arrived_.wait_for(lock, idleTime_, [&] { return stopping_ || !arrivals_.empty() || !polled.empty(); })) {
                // None waited for a whole idle time: the next to wait starts a thread again.
                polling_ = false;
                return;
            }
            if (stopping_) break;
            polled.splice(polled.end(), arrivals_);
            // Over capacity the longest waiting make way: a client that means to send has done so by now.
            while (polled.size() > capacity_) {
                closeWaiting(polled.front());
                polled.pop_front();
            }
            polled_ = polled.size();
        }
        descriptors.clear();
        for (const auto& connection : polled)
            descriptors.push_back(static_cast<std::intptr_t>(connection.socket->impl()->sockfd()));
        // Failed or cut short: the ones the guard shut go all the same, the others are polled again.
        const bool polledAll = Platform::waitToRead(descriptors, kPollSlice, readable);
        std::list<WaitingConnection> handed;
        std::size_t index = 0;
        for (auto it = polled.begin(); it != polled.end(); ++index) {
            const auto next = std::next(it);
            if (it->watch->shut()) {
                closeWaiting(*it);
                polled.erase(it);
            } else if (polledAll && readable[index] != 0) {
                handed.splice(handed.end(), polled, it);
            }
            it = next;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            polled_ = polled.size();
        }
        for (auto& connection : handed) ready_(std::move(connection));
    }
    for (auto& connection : polled) closeWaiting(connection);
}

}  // namespace quorbal::Engine::Test
