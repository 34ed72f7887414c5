#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <Poco/Net/ServerSocket.h>

#include "connection_guard.h"
#include "refusal_log.h"
#include "request_listener.h"

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
}  // namespace Poco::Net

namespace quorbal::Engine::Test {

// Hands an admitted request to the routes; false when they are gone (the request is answered 503).
using ServeRequest = std::function<bool(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&)>;

struct FrontDoorSettings {
    ConnectionLimits limits;
    // At stop, requests being served get this long before their connections are aborted.
    std::chrono::milliseconds stopGrace{2000};
    // Refusals of one peer after its first are counted and summarised once per this period.
    std::chrono::milliseconds refusalPeriod{60000};
};

// The listening socket on every IPv4 interface (port 0 picks a free one); throws Poco's error when the
// port cannot be had. Bound apart from the FrontDoor, so that the owner can take the port first of all.
Poco::Net::ServerSocket bindListeningSocket(std::uint16_t port);

// The local API's listening sockets and the threads that take their connections: every IPv4
// interface, and the IPv6 loopback address so that no other program can answer this PC's
// "localhost" on the agent's port. Each request is checked for a well-formed request line and one
// framing of its body, logged, and handed to the routes.
class FrontDoor {
public:
    // Request threads of the IPv4 listener; connections from other hosts may hold all but
    // kReservedForThisPc of them.
    static constexpr int kRequestThreads = 32;
    static constexpr int kReservedForThisPc = 8;
    // Request threads of the IPv6 loopback listener (browsers of this PC).
    static constexpr int kLoopbackV6Threads = 8;

    // Serves the IPv4 socket bound by bindListeningSocket, and binds the IPv6 loopback one beside it.
    FrontDoor(Poco::Net::ServerSocket socket, FrontDoorSettings settings, ServeRequest serve);
    ~FrontDoor();
    FrontDoor(const FrontDoor&) = delete;
    FrontDoor& operator=(const FrontDoor&) = delete;

    void start();
    // Stops accepting, shuts what is not being served, then aborts what is still open after the grace.
    void stop();
    std::uint16_t boundPort() const;
    RefusalLog& refusals() { return *refusals_; }

private:
    FrontDoorSettings settings_;
    Poco::Net::ServerSocket socket_;
    // Read once: pages ask for it with every request.
    std::uint16_t port_;
    // Unbound when the system has no IPv6 loopback, or another program holds the port there.
    std::unique_ptr<Poco::Net::ServerSocket> loopback_v6_;
    std::shared_ptr<RefusalLog> refusals_;
    // Outlives the listeners, whose connections it watches.
    std::unique_ptr<ConnectionGuard> connections_;
    std::unique_ptr<RequestListener> listener_;
    std::unique_ptr<RequestListener> loopback_v6_listener_;
};

}  // namespace quorbal::Engine::Test
