#include "connection_guard.h"

#include <condition_variable>
#include <list>
#include <string>
#include <mutex>

#include <Poco/Net/StreamSocket.h>
#include <spdlog/spdlog.h>

#include "log_holder.h"
#include "platform.h"

namespace quorbal::Engine::Test {
namespace {

using Clock = std::chrono::steady_clock;

void shutDown(Poco::Net::StreamSocket& socket) {
    try {
        socket.shutdown();
    } catch (...) {
        // already closed by its peer or by the connection itself
    }
    // The thread serving the connection may be blocked in a receive that the shutdown alone leaves waiting.
    const poco_socket_t descriptor = socket.impl()->sockfd();
    if (descriptor != POCO_INVALID_SOCKET) Platform::interruptBlockedCalls(static_cast<std::intptr_t>(descriptor));
}

std::string peerText(const Poco::Net::StreamSocket& socket) {
    try {
        return socket.peerAddress().toString();
    } catch (...) {
        return "an unknown peer";
    }
}

std::string peerHost(const Poco::Net::StreamSocket& socket) {
    try {
        return socket.peerAddress().host().toString();
    } catch (...) {
        return {};
    }
}

}  // namespace

struct ConnectionGuard::State {
    struct Entry {
        Poco::Net::StreamSocket socket;
        std::string peer;
        Clock::time_point deadline;
        Clock::time_point headDeadline;
        bool reading = true;
        bool headPending = true;  // the request line and headers are still to come
        bool cut = false;

        // When the watchdog must look at it next; max() when no deadline runs.
        Clock::time_point due() const {
            if (cut) return Clock::time_point::max();
            Clock::time_point next = reading ? deadline : Clock::time_point::max();
            if (headPending && headDeadline < next) next = headDeadline;
            return next;
        }
    };
    State(std::chrono::milliseconds requestDeadline, std::chrono::milliseconds headDeadline, std::size_t perPeer)
        : deadline(requestDeadline), headDeadline(headDeadline.count() > 0 ? headDeadline : requestDeadline),
          perPeer(perPeer) {}

    // Null when the peer holds its share already.
    Entry* open(const Poco::Net::StreamSocket& socket) {
        const std::string peer = peerHost(socket);
        std::lock_guard<std::mutex> lock(mutex);
        if (perPeer > 0 && !peer.empty()) {
            std::size_t held = 0;
            for (const auto& entry : entries) held += entry.peer == peer ? 1 : 0;
            if (held >= perPeer) return nullptr;
        }
        const auto now = Clock::now();
        entries.push_front(Entry{socket, peer, now + deadline, now + headDeadline});
        // A connection taken from the queue while the server stops ends at once.
        if (stopping || aborting) shutDown(entries.front().socket);
        wakeWatchdogFor(entries.front());
        return &entries.front();
    }

    void close(const Entry* entry) {
        std::lock_guard<std::mutex> lock(mutex);
        entries.remove_if([entry](const Entry& other) { return &other == entry; });
        if (entries.empty()) idle.notify_all();
    }

    void setReading(Entry& entry, bool reading, bool newDeadline) {
        std::lock_guard<std::mutex> lock(mutex);
        entry.reading = reading;
        if (newDeadline) entry.deadline = Clock::now() + deadline;
        if (reading) wakeWatchdogFor(entry);
    }

    void setHeadPending(Entry& entry, bool pending) {
        std::lock_guard<std::mutex> lock(mutex);
        entry.headPending = pending;
        if (!pending) return;
        entry.headDeadline = Clock::now() + headDeadline;
        wakeWatchdogFor(entry);
    }

    // Only a deadline earlier than the watchdog's next wake-up needs it awake: requests come and go
    // by the thousand, and waking it for each would cost more than serving them.
    void wakeWatchdogFor(const Entry& entry) {
        if (entry.due() < wakeAt) changed.notify_all();
    }

    void shutAll() {
        std::lock_guard<std::mutex> lock(mutex);
        aborting = true;
        for (auto& entry : entries) shutDown(entry.socket);
    }

    // The watchdog: cuts the connections whose request is late, sleeping until the next deadline.
    void watch() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            const auto now = Clock::now();
            auto next = Clock::time_point::max();
            for (auto& entry : entries) {
                const auto due = entry.due();
                if (due == Clock::time_point::max()) continue;
                if (due <= now) {
                    entry.cut = true;
                    LogHolder::instance().logger()->warn(
                        entry.headPending && entry.headDeadline <= now
                            ? "Request head from {} did not arrive in time; connection closed;"
                            : "Request from {} did not arrive whole in time; connection closed;",
                        peerText(entry.socket));
                    shutDown(entry.socket);
                } else if (due < next) {
                    next = due;
                }
            }
            wakeAt = next;
            if (next == Clock::time_point::max()) {
                changed.wait(lock);
            } else {
                changed.wait_until(lock, next);
            }
            wakeAt = Clock::time_point::min();
        }
    }

    const std::chrono::milliseconds deadline;
    const std::chrono::milliseconds headDeadline;
    const std::size_t perPeer;
    std::mutex mutex;
    std::condition_variable changed;  // wakes the watchdog
    std::condition_variable idle;     // the last connection closed
    // When the sleeping watchdog wakes next; min() while it is awake and will look anyway.
    Clock::time_point wakeAt = Clock::time_point::min();
    std::list<Entry> entries;
    bool stopping = false;
    bool aborting = false;
};

namespace {

// The state and entry of the connection that the calling thread serves, if any.
struct Current {
    void* state = nullptr;
    void* entry = nullptr;
};
thread_local Current current;

}  // namespace

ConnectionGuard::Watch::Watch(ConnectionGuard& guard, const Poco::Net::StreamSocket& socket)
    : state_(guard.state_), entry_(state_->open(socket)) {
    if (entry_ != nullptr) current = {state_.get(), entry_};
}

ConnectionGuard::Watch::~Watch() {
    if (entry_ == nullptr) return;
    current = {};
    state_->close(static_cast<State::Entry*>(entry_));
}

ConnectionGuard::ConnectionGuard(std::chrono::milliseconds requestDeadline, std::chrono::milliseconds headDeadline,
                                 std::size_t connectionsPerPeer)
    : state_(std::make_shared<State>(requestDeadline, headDeadline, connectionsPerPeer)),
      watchdog_([state = state_] { state->watch(); }) {}

ConnectionGuard::~ConnectionGuard() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
        for (auto& entry : state_->entries) shutDown(entry.socket);
        state_->changed.notify_all();
    }
    watchdog_.join();
}

bool ConnectionGuard::waitUntilIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->idle.wait_for(lock, timeout, [this] { return state_->entries.empty(); });
}

void ConnectionGuard::abortAll() {
    state_->shutAll();
}

std::size_t ConnectionGuard::openConnections() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->entries.size();
}

void ConnectionGuard::markCurrent(bool reading, bool newDeadline) {
    if (current.state == nullptr) return;
    static_cast<State*>(current.state)->setReading(*static_cast<State::Entry*>(current.entry), reading, newDeadline);
}

void ConnectionGuard::headerArrived() {
    if (current.state == nullptr) return;
    auto* state = static_cast<State*>(current.state);
    auto& entry = *static_cast<State::Entry*>(current.entry);
    state->setHeadPending(entry, false);
    state->setReading(entry, false, false);
}

void ConnectionGuard::requestStarting() {
    if (current.state == nullptr) return;
    static_cast<State*>(current.state)->setHeadPending(*static_cast<State::Entry*>(current.entry), true);
}

void ConnectionGuard::replyDone() {
    markCurrent(true, true);
}

ConnectionGuard::Reading::Reading() {
    markCurrent(true, false);
}

ConnectionGuard::Reading::~Reading() {
    markCurrent(false, false);
}

bool ConnectionGuard::Reading::cut() const {
    if (current.state == nullptr) return false;
    auto* state = static_cast<State*>(current.state);
    std::lock_guard<std::mutex> lock(state->mutex);
    return static_cast<State::Entry*>(current.entry)->cut;
}

}  // namespace quorbal::Engine::Test
