#include "connection_guard.h"

#include <condition_variable>
#include <list>
#include <map>
#include <utility>
#include <vector>
#include <optional>
#include <string>
#include <mutex>

#include <Poco/Net/IPAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <spdlog/spdlog.h>

#include "admin_access.h"
#include "log_holder.h"
#include "platform.h"
#include "refusal_log.h"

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

std::optional<Poco::Net::IPAddress> peerAddress(const Poco::Net::StreamSocket& socket) {
    try {
        return socket.peerAddress().host();
    } catch (...) {
        return std::nullopt;
    }
}

std::chrono::milliseconds orElse(std::chrono::milliseconds value, std::chrono::milliseconds fallback) {
    return value.count() > 0 ? value : fallback;
}

}  // namespace

struct ConnectionGuard::State {
    struct Entry {
        Poco::Net::StreamSocket socket;
        std::string peer;
        bool local;  // a peer on this PC
        const void* pool;
        Clock::time_point deadline;
        Clock::time_point headDeadline;
        bool reading = true;
        bool headPending = true;  // the request line and headers are still to come
        bool idle = false;        // kept alive after a reply, waiting for a next request
        bool writing = false;
        Clock::time_point writeDeadline{};
        Clock::time_point writeStarted{};
        Clock::duration replyLeft{};
        bool cut = false;
        std::list<Entry>::iterator self{};

        // When the watchdog must look at it next; max() when no deadline runs.
        Clock::time_point due() const {
            if (cut) return Clock::time_point::max();
            Clock::time_point next = reading ? deadline : Clock::time_point::max();
            if (headPending && headDeadline < next) next = headDeadline;
            if (writing && writeDeadline < next) next = writeDeadline;
            return next;
        }
        // Waiting for or receiving a request, as opposed to having one served.
        bool unserved() const { return headPending || reading; }
    };

    // The warning for a connection cut at `now`.
    static std::string lateLine(const Entry& entry, Clock::time_point now) {
        const std::string peer = peerText(entry.socket);
        if (entry.writing && entry.writeDeadline <= now)
            return "Reply to " + peer + " was not taken in time; connection closed;";
        if (entry.headPending && entry.headDeadline <= now)
            return "Request head from " + peer + " did not arrive in time; connection closed;";
        return "Request from " + peer + " did not arrive whole in time; connection closed;";
    }

    explicit State(ConnectionLimits given)
        : limits(std::move(given)),
          headDeadline(orElse(limits.headDeadline, limits.requestDeadline)),
          replyDeadline(orElse(limits.replyDeadline, limits.requestDeadline)) {
        if (!limits.isLocal) limits.isLocal = [](const Poco::Net::IPAddress& peer) { return isLoopbackPeer(peer); };
        if (limits.perRemotePeer == 0) limits.perRemotePeer = limits.perPeer;
    }

    // Null when the peer, or the peers off this PC together, hold their share already.
    Entry* open(const Poco::Net::StreamSocket& socket, const std::optional<Poco::Net::IPAddress>& address,
                const void* pool) {
        const std::string peer = address ? address->toString() : std::string();
        const bool local = address && limits.isLocal(*address);
        std::unique_lock<std::mutex> lock(mutex);
        const std::size_t share = local ? limits.perPeer : limits.perRemotePeer;
        const auto found = heldByPeer.find(peer);
        const std::size_t held = found == heldByPeer.end() ? 0 : found->second;
        const std::size_t remote = remoteHeld;
        const char* refusal = share > 0 && !peer.empty() && held >= share ? "it holds its share of connections"
                              : !local && limits.remoteConnections > 0 && remote >= limits.remoteConnections
                                  ? "the hosts off this PC hold their share of connections"
                                  : nullptr;
        if (refusal != nullptr) {
            lock.unlock();
            if (limits.refusals)
                limits.refusals->warn(peer, "Refused a connection from " + peer + " (503): " + refusal + ";");
            return nullptr;
        }
        const auto now = Clock::now();
        entries.push_front(Entry{socket, peer, local, pool, now + limits.requestDeadline, now + headDeadline});
        entries.front().replyLeft = replyDeadline;
        entries.front().self = entries.begin();
        ++heldByPeer[peer];
        if (!local) ++remoteHeld;
        // A connection taken from the queue while the server stops ends at once.
        if (stopping || aborting || draining) shutDown(entries.front().socket);
        wakeWatchdogFor(entries.front());
        return &entries.front();
    }

    void close(const Entry* entry) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto held = heldByPeer.find(entry->peer);
        if (held != heldByPeer.end() && --held->second == 0) heldByPeer.erase(held);
        if (!entry->local) --remoteHeld;
        entries.erase(entry->self);
        if (entries.empty()) idle.notify_all();
    }

    void setReading(Entry& entry, bool reading, bool newDeadline) {
        std::lock_guard<std::mutex> lock(mutex);
        entry.reading = reading;
        if (newDeadline) entry.deadline = Clock::now() + limits.requestDeadline;
        if (reading) changedLocked(entry);
    }

    void headerArrived(Entry& entry) {
        std::lock_guard<std::mutex> lock(mutex);
        entry.headPending = false;
        entry.idle = false;
        entry.reading = false;
        entry.replyLeft = replyDeadline;
    }

    void replyDone(Entry& entry) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto now = Clock::now();
        entry.reading = true;
        entry.deadline = now + limits.requestDeadline;
        entry.headPending = true;
        entry.headDeadline = now + headDeadline;
        entry.replyLeft = replyDeadline;
        // During a stop the listener ends the connection itself: a shutdown now could cost the client
        // the end of the reply.
        wakeWatchdogFor(entry);
    }

    void setIdle(Entry& entry, bool idle) {
        std::lock_guard<std::mutex> lock(mutex);
        entry.idle = idle;
    }

    void setWriting(Entry& entry, bool writing) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto now = Clock::now();
        if (writing) {
            entry.writing = true;
            entry.writeStarted = now;
            entry.writeDeadline = now + entry.replyLeft;
            wakeWatchdogFor(entry);
        } else if (entry.writing) {
            entry.writing = false;
            entry.replyLeft -= now - entry.writeStarted;
        }
    }

    // A deadline that starts, or a connection that starts receiving again during a stop.
    void changedLocked(Entry& entry) {
        if (draining && entry.unserved()) {
            shutDown(entry.socket);
            return;
        }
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

    void shutUnserved() {
        std::lock_guard<std::mutex> lock(mutex);
        draining = true;
        for (auto& entry : entries)
            if (entry.unserved()) shutDown(entry.socket);
    }

    bool shedIdle(const void* pool) {
        std::lock_guard<std::mutex> lock(mutex);
        Entry* oldest = nullptr;
        for (auto& entry : entries) {
            if (entry.pool != pool || !entry.idle || entry.cut) continue;
            if (oldest == nullptr || entry.headDeadline < oldest->headDeadline) oldest = &entry;
        }
        if (oldest == nullptr) return false;
        oldest->cut = true;
        shutDown(oldest->socket);
        return true;
    }

    // The watchdog: cuts the connections whose request or reply is late, sleeping until the next deadline.
    void watch() {
        std::unique_lock<std::mutex> lock(mutex);
        std::vector<std::pair<std::string, std::string>> late;  // peer, line
        while (!stopping) {
            const auto now = Clock::now();
            auto next = Clock::time_point::max();
            for (auto& entry : entries) {
                const auto due = entry.due();
                if (due == Clock::time_point::max()) continue;
                if (due <= now) {
                    entry.cut = true;
                    // A kept-alive connection that stays quiet is closed as a matter of course.
                    if (!entry.idle) {
                        late.emplace_back(entry.peer, lateLine(entry, now));
                    }
                    shutDown(entry.socket);
                } else if (due < next) {
                    next = due;
                }
            }
            if (!late.empty()) {
                // Writing them is no reason to keep connections from opening and closing meanwhile.
                lock.unlock();
                for (const auto& [peer, line] : late) {
                    if (limits.refusals) {
                        limits.refusals->warn(peer, line);
                    } else {
                        LogHolder::instance().logger()->warn("{}", line);
                    }
                }
                late.clear();
                lock.lock();
                continue;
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

    ConnectionLimits limits;
    const std::chrono::milliseconds headDeadline;
    const std::chrono::milliseconds replyDeadline;
    mutable std::mutex mutex;
    std::condition_variable changed;  // wakes the watchdog
    std::condition_variable idle;     // the last connection closed
    // When the sleeping watchdog wakes next; min() while it is awake and will look anyway.
    Clock::time_point wakeAt = Clock::time_point::min();
    std::list<Entry> entries;
    // Of `entries`: how many each peer holds, and how many the peers off this PC hold together.
    std::map<std::string, std::size_t> heldByPeer;
    std::size_t remoteHeld = 0;
    bool stopping = false;
    bool aborting = false;
    bool draining = false;
};

namespace {

// The state and entry of the connection that the calling thread serves, if any.
struct Current {
    void* state = nullptr;
    void* entry = nullptr;
};
thread_local Current current;

}  // namespace

ConnectionGuard::Watch::Watch(ConnectionGuard& guard, const Poco::Net::StreamSocket& socket, const void* pool)
    : state_(guard.state_), entry_(state_->open(socket, peerAddress(socket), pool)) {
    enterThread();
}

ConnectionGuard::Watch::Watch(ConnectionGuard& guard, const Poco::Net::StreamSocket& socket,
                              const Poco::Net::IPAddress& peer, const void* pool)
    : state_(guard.state_), entry_(state_->open(socket, peer, pool)) {
    enterThread();
}

ConnectionGuard::Watch::~Watch() {
    if (entry_ == nullptr) return;
    leaveThread();
    state_->close(static_cast<State::Entry*>(entry_));
}

bool ConnectionGuard::Watch::shut() const {
    if (entry_ == nullptr) return false;
    std::lock_guard<std::mutex> lock(state_->mutex);
    const auto& entry = *static_cast<const State::Entry*>(entry_);
    return entry.cut || state_->aborting || state_->stopping || (state_->draining && entry.unserved());
}

void ConnectionGuard::Watch::enterThread() {
    if (entry_ != nullptr) current = {state_.get(), entry_};
}

void ConnectionGuard::Watch::leaveThread() {
    if (current.entry == entry_) current = {};
}

ConnectionGuard::ConnectionGuard(ConnectionLimits limits)
    : state_(std::make_shared<State>(std::move(limits))), watchdog_([state = state_] { state->watch(); }) {}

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

void ConnectionGuard::shutUnserved() {
    state_->shutUnserved();
}

void ConnectionGuard::abortAll() {
    state_->shutAll();
}

bool ConnectionGuard::shedIdle(const void* pool) {
    return state_->shedIdle(pool);
}

std::size_t ConnectionGuard::openConnections() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->entries.size();
}

void ConnectionGuard::headerArrived() {
    if (current.state == nullptr) return;
    static_cast<State*>(current.state)->headerArrived(*static_cast<State::Entry*>(current.entry));
}

void ConnectionGuard::awaitingNext() {
    if (current.state == nullptr) return;
    static_cast<State*>(current.state)->setIdle(*static_cast<State::Entry*>(current.entry), true);
}

void ConnectionGuard::requestStarting() {
    if (current.state == nullptr) return;
    static_cast<State*>(current.state)->setIdle(*static_cast<State::Entry*>(current.entry), false);
}

void ConnectionGuard::replyDone() {
    if (current.state == nullptr) return;
    static_cast<State*>(current.state)->replyDone(*static_cast<State::Entry*>(current.entry));
}

ConnectionGuard::Reading::Reading() {
    if (current.state == nullptr) return;
    static_cast<State*>(current.state)->setReading(*static_cast<State::Entry*>(current.entry), true, false);
}

ConnectionGuard::Reading::~Reading() {
    if (current.state == nullptr) return;
    static_cast<State*>(current.state)->setReading(*static_cast<State::Entry*>(current.entry), false, false);
}

bool ConnectionGuard::Reading::cut() const {
    if (current.state == nullptr) return false;
    auto* state = static_cast<State*>(current.state);
    std::lock_guard<std::mutex> lock(state->mutex);
    return static_cast<State::Entry*>(current.entry)->cut;
}

ConnectionGuard::Writing::Writing() {
    if (current.state == nullptr) return;
    static_cast<State*>(current.state)->setWriting(*static_cast<State::Entry*>(current.entry), true);
}

ConnectionGuard::Writing::~Writing() {
    if (current.state == nullptr) return;
    static_cast<State*>(current.state)->setWriting(*static_cast<State::Entry*>(current.entry), false);
}

}  // namespace quorbal::Engine::Test
