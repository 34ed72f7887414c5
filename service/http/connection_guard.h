#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace Poco::Net {
class IPAddress;
class StreamSocket;
}  // namespace Poco::Net

namespace quorbal::Engine::Test {

class RefusalLog;

// What a connection may take. Zero durations and shares mean "the request deadline" and "no limit".
struct ConnectionLimits {
    // A request must arrive whole (header and body) within this, else its connection is shut.
    std::chrono::milliseconds requestDeadline{30000};
    // The request line and headers must arrive within this; on a kept-alive connection the wait for
    // the next request counts too, so an idle connection is closed once it has passed.
    std::chrono::milliseconds headDeadline{0};
    // The time a reply may spend blocked on a client that does not take it.
    std::chrono::milliseconds replyDeadline{0};
    // Connections one peer address may hold at once.
    std::size_t perPeer = 0;
    // The same for a peer that is not this PC (zero: `perPeer`).
    std::size_t perRemotePeer = 0;
    // Connections all the peers that are not this PC may hold together: what is left stays for this PC.
    std::size_t remoteConnections = 0;
    // Which peers are this PC; unset: loopback addresses.
    std::function<bool(const Poco::Net::IPAddress&)> isLocal;
    // Where the lines of late clients and of peers over their share go, a few per peer; unset: the
    // late ones each to the log, the others nowhere.
    std::shared_ptr<RefusalLog> refusals;
};

// Keeps the local server's connections within bounds whatever their clients do: a request that has
// not arrived whole within the deadline, or whose head has not arrived within the shorter head
// deadline, has its connection shut, and so has a reply that its client does not take in time; a peer
// address, and the peers that are not this PC together, hold at most so many connections at once; an
// idle kept-alive connection gives way to a new one when its pool has no thread left; and a stop
// shuts at once what is not being served.
class ConnectionGuard {
    struct State;

public:
    explicit ConnectionGuard(ConnectionLimits limits);
    // Shuts the connections still open.
    ~ConnectionGuard();
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;

    // On the thread that serves a connection, for as long as it serves it: the guard watches the
    // connection, and the marks below apply to it. `pool` names the threads that serve it.
    class Watch {
    public:
        Watch(ConnectionGuard& guard, const Poco::Net::StreamSocket& socket, const void* pool = nullptr);
        // The same with the peer's address as accept gave it, so that the guard need not ask for it.
        Watch(ConnectionGuard& guard, const Poco::Net::StreamSocket& socket, const Poco::Net::IPAddress& peer,
              const void* pool);
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        // False when the peer already holds its share of connections: this one is not watched and
        // must be answered 503 and closed.
        bool admitted() const { return entry_ != nullptr; }
        // The guard has shut the connection (its deadline passed, or the server stops). Not every
        // system lets a poll see that the connection's own end was shut.
        bool shut() const;
        // The marks below apply to the connection on the calling thread (as from the constructor's
        // thread), or no longer on it: a connection waiting for its first bytes is on no thread.
        void enterThread();
        void leaveThread();

    private:
        // Shared: a connection may end after the guard.
        std::shared_ptr<State> state_;
        void* entry_;
    };

    // Waits until no connection is open or the time is up; true when none is.
    bool waitUntilIdle(std::chrono::milliseconds timeout);
    // At a stop: shuts every connection that waits for or is still receiving a request, and each that
    // comes to that from now on, so that only replies being made are waited for.
    void shutUnserved();
    // Shuts every open connection: each ends at its next read or write. Connections watched from
    // then on are shut at once.
    void abortAll();
    // Shuts the connection of `pool` that has waited longest for its next request; false when none waits.
    bool shedIdle(const void* pool);
    std::size_t openConnections() const;

    // On a connection's thread: the request counts as arriving while one of these lives. Outside
    // of it (while the reply is being made) the deadline does not apply.
    class Reading {
    public:
        Reading();
        ~Reading();
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;
        // The connection was shut because the deadline passed.
        bool cut() const;
    };
    // On a connection's thread, while bytes of a reply are being handed to the system: the reply's
    // time runs.
    class Writing {
    public:
        Writing();
        ~Writing();
        Writing(const Writing&) = delete;
        Writing& operator=(const Writing&) = delete;
    };
    // On a connection's thread, once a request's header is in: the clock stops until a Reading.
    static void headerArrived();
    // On a connection's thread, once a reply has been handed over whole: a next request's head
    // deadline runs from now.
    static void replyDone();
    // On a connection's thread, while it waits for a next request: the connection may be shed.
    static void awaitingNext();
    // On a connection's thread, when the bytes of a next request on it are there, or it ends.
    static void requestStarting();

private:
    std::shared_ptr<State> state_;
    std::thread watchdog_;
};

}  // namespace quorbal::Engine::Test
