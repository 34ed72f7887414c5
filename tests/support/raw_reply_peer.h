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
    ~RawReplyPeer();
    RawReplyPeer(const RawReplyPeer&) = delete;
    RawReplyPeer& operator=(const RawReplyPeer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string baseUrl() const;  // "http://127.0.0.1:<port>"

private:
    void serve();

    std::string reply_;
    Poco::Net::ServerSocket socket_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A loopback port on which nothing listens.
std::uint16_t closedPort();

}  // namespace quorbal::Testing
