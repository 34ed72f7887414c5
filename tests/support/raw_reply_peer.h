#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include <Poco/Net/ServerSocket.h>

namespace quorbal::Testing {

// A server on 127.0.0.1 and a free port that answers every connection with the same raw bytes and
// then closes it: for replies a well-behaved HTTP server cannot send (repeated headers, cut bodies).
class RawReplyPeer {
public:
    explicit RawReplyPeer(std::string reply);
    // After `reply`, sends `repeated` again and again, `pauseMs` apart, until the client goes away:
    // a peer that never ends its body, or trickles it.
    RawReplyPeer(std::string reply, std::string repeated, int pauseMs);
    ~RawReplyPeer();
    RawReplyPeer(const RawReplyPeer&) = delete;
    RawReplyPeer& operator=(const RawReplyPeer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string baseUrl() const;  // "http://127.0.0.1:<port>"
    // Whether a client has gone away while the repeated part was being sent.
    bool clientLeft() const { return client_left_; }

private:
    void serve();

    std::string reply_;
    std::string repeated_;
    int pause_ms_ = 0;
    std::atomic<bool> client_left_{false};
    Poco::Net::ServerSocket socket_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A loopback port on which nothing listens.
std::uint16_t closedPort();

}  // namespace quorbal::Testing
