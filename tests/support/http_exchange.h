#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Poco::Net {
class StreamSocket;
}

namespace quorbal::Testing {

struct HttpReply {
    std::string version;  // as in the status line
    int status = 0;       // 0 when no status line arrived
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    bool hasHeader(const std::string& name) const;
    std::string header(const std::string& name) const;  // case-insensitive; empty if absent
};

// A reply as received (status line, headers, body until the connection closed).
HttpReply parseHttpReply(const std::string& raw);

// Sends the bytes as they are to host:port and reads the reply until the server closes.
HttpReply rawExchange(unsigned short port, const std::string& request, int timeoutSeconds = 30,
                      const std::string& host = "127.0.0.1");

// A connection to 127.0.0.1:port from the given loopback address (127.0.0.2 is another peer to the
// server than 127.0.0.1).
Poco::Net::StreamSocket connectFrom(const std::string& sourceAddress, unsigned short port);
// Sends the bytes on the connection, half-closes it and reads the reply until the server closes.
HttpReply exchangeOn(Poco::Net::StreamSocket& socket, const std::string& request, int timeoutSeconds = 30);

// A plain HTTP/1.1 request with Content-Length (when a body is given) and "Connection: close".
HttpReply httpRequest(unsigned short port, const std::string& method, const std::string& target,
                      const std::string& body = {}, const std::string& contentType = {},
                      const std::string& host = "127.0.0.1");

}  // namespace quorbal::Testing
