/*
 * Serves canned bytes on a loopback port from one background thread, one connection at a time. For
 * each client it reads the request head, sends the reply, optionally keeps sending the repeated
 * part, and closes. The destructor sets an atomic stop flag and joins the thread; a second atomic
 * flag reports that a client left during the repeated part.
 */
#include "raw_reply_peer.h"

#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <chrono>
#include <csignal>

namespace quorbal::Testing {

RawReplyPeer::RawReplyPeer(std::string reply)
    : reply_(std::move(reply)), socket_(Poco::Net::SocketAddress("127.0.0.1", 0)) {
    port_ = socket_.address().port();
    // The thread starts last, once the port is known and the members that serve() reads are set.
    thread_ = std::thread([this] { serve(); });
}

RawReplyPeer::RawReplyPeer(std::string reply, std::string repeated, int pauseMs)
    : reply_(std::move(reply)),
      repeated_(std::move(repeated)),
      pause_ms_(pauseMs),
      socket_(Poco::Net::SocketAddress("127.0.0.1", 0)) {
    // Writing on after the client has gone must fail with an error, not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    port_ = socket_.address().port();
    thread_ = std::thread([this] { serve(); });
}

RawReplyPeer::~RawReplyPeer() {
    stop_ = true;
    thread_.join();
}

std::string RawReplyPeer::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void RawReplyPeer::serve() {
    // Zero seconds and 50000 microseconds: while idle, the loop looks at the stop flag about every
    // 50 ms.
    const Poco::Timespan tick(0, 50000);
    while (!stop_) {
        if (!socket_.poll(tick, Poco::Net::Socket::SELECT_READ)) continue;
        try {
            Poco::Net::StreamSocket connection = socket_.acceptConnection();
            connection.setReceiveTimeout(Poco::Timespan(2, 0));
            // Read the request head (and whatever body came with it in the first packets).
            std::string received;
            char buffer[4096];
            // The blank line may be split between two packets, so the search runs over everything
            // received so far. A client silent for two seconds raises a timeout, which the outer
            // catch turns into a move to the next client.
            while (received.find("\r\n\r\n") == std::string::npos) {
                const int n = connection.receiveBytes(buffer, sizeof(buffer));
                if (n <= 0) break;
                received.append(buffer, static_cast<size_t>(n));
            }
            connection.sendBytes(reply_.data(), static_cast<int>(reply_.size()));
            // With this limit a client that stays connected but stops reading also ends in the
            // inner catch and counts as having left.
            connection.setSendTimeout(Poco::Timespan(2, 0));
            while (!repeated_.empty() && !stop_) {
                try {
                    connection.sendBytes(repeated_.data(), static_cast<int>(repeated_.size()));
                } catch (const Poco::Exception&) {
                    client_left_ = true;
                    break;
                }
                if (pause_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms_));
            }
            connection.shutdown();
            connection.close();
        } catch (const Poco::Exception&) {
            // A client that gave up early: serve the next one.
        }
    }
}

// Binding port 0 makes the system pick a free port, and closing the socket gives it up again. The
// port stays closed only as long as nobody else binds it.
std::uint16_t closedPort() {
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::uint16_t port = socket.address().port();
    socket.close();
    return port;
}

}  // namespace quorbal::Testing
