#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <Poco/Timespan.h>

#include "bounded_read.h"

namespace Poco::Net {
class HTTPRequest;
class HTTPResponse;
class StreamSocket;
}  // namespace Poco::Net

// An HTTP/1.1 exchange on a plain connection without the library's session streams: the request head
// is written out as text, and the reply is read in socket-sized pieces into one buffer and its head
// parsed there by the library's rules (limits, skipped and folded lines, failures).
namespace quorbal::Engine::REST {

// The request's head as the library's client session sends it: the request line, the headers in
// their order, "Connection: Close" and the Host header added last when missing.
std::string plainRequestHead(Poco::Net::HTTPRequest& request, const std::string& host, std::uint16_t port);

class PlainReply {
public:
    // `beforeRead` sets the read's time-out from the deadline before every socket read.
    PlainReply(Poco::Net::StreamSocket& socket, const Utils::ExchangeDeadline& deadline,
               std::function<void(Poco::Timespan)> beforeRead);

    // The reply head, interim 100 replies skipped; throws what the library's parser would throw.
    void readHead(Poco::Net::HTTPResponse& response);
    // The head's status code: the library's enumeration need not hold every code a peer may send.
    int status() const { return status_; }

    // The body as the head frames it (none, chunked, a length, or up to the close), handed to `sink`
    // in order. ReplyTooLarge as soon as more than `maxBytes` arrived. Returns the bytes read.
    std::uint64_t readBody(const Poco::Net::HTTPResponse& response, bool expectBody, std::size_t maxBytes,
                           const Utils::BodySink& sink);

private:
    static constexpr int kEnd = -1;

    bool fill();
    int get();
    std::size_t buffered() const { return buffer_.size() - start_; }
    std::optional<std::size_t> headEnd() const;
    std::uint64_t readUpTo(std::uint64_t length, std::size_t maxBytes,
                           const Utils::BodySink& sink);
    std::uint64_t readChunked(std::size_t maxBytes, const Utils::BodySink& sink);
    void deliver(std::size_t count, std::uint64_t& total, std::size_t maxBytes,
                 const Utils::BodySink& sink);

    Poco::Net::StreamSocket& socket_;
    const Utils::ExchangeDeadline& deadline_;
    std::function<void(Poco::Timespan)> before_read_;
    std::string buffer_;
    std::size_t start_ = 0;
    bool ended_ = false;
    int status_ = 0;
};

}  // namespace quorbal::Engine::REST
