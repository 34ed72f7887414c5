#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>

namespace Poco::Net {
class StreamSocket;
}

namespace quorbal::Engine::Test {

// Keeps the local server's connections within bounds whatever their clients do: a request that has
// not arrived whole (header and body) within the deadline, or whose head (request line and headers)
// has not arrived within the shorter head deadline, has its connection shut; one peer address holds
// at most so many connections at once; and at shutdown the connections still open can be aborted.
// Time spent on the reply does not count.
class ConnectionGuard {
    struct State;

public:
    // A zero `headDeadline` is the request deadline; a zero `connectionsPerPeer` is no limit.
    explicit ConnectionGuard(std::chrono::milliseconds requestDeadline,
                             std::chrono::milliseconds headDeadline = std::chrono::milliseconds(0),
                             std::size_t connectionsPerPeer = 0);
    // Shuts the connections still open.
    ~ConnectionGuard();
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;

    // On the thread that serves a connection, for as long as it serves it: the guard watches the
    // connection, and the Reading marks below apply to it.
    class Watch {
    public:
        Watch(ConnectionGuard& guard, const Poco::Net::StreamSocket& socket);
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        // False when the peer already holds its share of connections: this one is not watched and
        // must be answered 503 and closed.
        bool admitted() const { return entry_ != nullptr; }

    private:
        // Shared: a connection may end after the guard.
        std::shared_ptr<State> state_;
        void* entry_;
    };

    // Waits until no connection is open or the time is up; true when none is.
    bool waitUntilIdle(std::chrono::milliseconds timeout);
    // Shuts every open connection: each ends at its next read or write. Connections watched from
    // then on are shut at once.
    void abortAll();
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
    // On a connection's thread, once a request's header is in: the clock stops until a Reading.
    static void headerArrived();
    // On a connection's thread, after a reply: a next request on it gets a deadline of its own.
    static void replyDone();
    // On a connection's thread, when the bytes of a next request on it are there: its head deadline runs.
    static void requestStarting();

private:
    // Marks the calling thread's connection, if it serves one.
    static void markCurrent(bool reading, bool newDeadline);

    std::shared_ptr<State> state_;
    std::thread watchdog_;
};

}  // namespace quorbal::Engine::Test
