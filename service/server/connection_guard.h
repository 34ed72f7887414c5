#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

namespace quorbal::Engine::Test {

// Keeps the local server's connections within bounds whatever their clients do: a request that has
// not arrived whole (header and body) within the deadline has its connection shut, and at shutdown
// the connections still open can be aborted. Time spent on the reply does not count.
class ConnectionGuard {
public:
    explicit ConnectionGuard(std::chrono::milliseconds requestDeadline);
    // Shuts the connections still open.
    ~ConnectionGuard();
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;

    // HTTP connections for a TCPServer, each watched by this guard.
    Poco::Net::TCPServerConnectionFactory::Ptr connectionFactory(Poco::Net::HTTPServerParams::Ptr parameters,
                                                                 Poco::Net::HTTPRequestHandlerFactory::Ptr handlers);

    // Waits until no connection is open or the time is up; true when none is.
    bool waitUntilIdle(std::chrono::milliseconds timeout);
    // Shuts every open connection: each ends at its next read or write.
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

private:
    struct State;
    class Connection;
    class Factory;

    // Marks the calling thread's connection, if it serves one.
    static void markCurrent(bool reading, bool newDeadline);

    // Shared with the connections, which may end after the guard.
    std::shared_ptr<State> state_;
    std::thread watchdog_;
};

}  // namespace quorbal::Engine::Test
