/*
 * Makes HTTP requests over plain sockets and splits the replies into status, headers and body. A
 * request is composed as text and sent on a fresh or supplied connection, and the bytes read until
 * the server closes are parsed in one go. Replies from the agent's port are also handed to the
 * reply log.
 */
#include "http_exchange.h"

#include <sstream>
#include <strings.h>

#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include "agent_home.h"
#include "reply_log.h"

namespace quorbal::Testing {

HttpReply parseHttpReply(const std::string& raw) {
    HttpReply reply;
    const size_t headEnd = raw.find("\r\n\r\n");
    const std::string head = raw.substr(0, headEnd);
    // Without a blank line everything counts as head and the body stays empty.
    reply.body = headEnd == std::string::npos ? std::string() : raw.substr(headEnd + 4);

    std::istringstream lines(head);
    std::string line;
    if (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream statusLine(line);
        // "HTTP/1.1 404 Not Found" gives version "HTTP/1.1", status 404 and, from the rest of the
        // line, reason "Not Found".
        statusLine >> reply.version >> reply.status;
        std::getline(statusLine >> std::ws, reply.reason);
    }
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // Only the first colon splits the line, so "Host: a:80" keeps "a:80"; a value of spaces
        // alone becomes empty, as npos erases it all.
        value.erase(0, value.find_first_not_of(' '));
        reply.headers.emplace_back(line.substr(0, colon), value);
    }
    return reply;
}

bool HttpReply::hasHeader(const std::string& name) const {
    for (const auto& entry : headers)
        if (strcasecmp(entry.first.c_str(), name.c_str()) == 0) return true;
    return false;
}

// With a repeated header the first one wins. An empty result can also mean an empty value;
// hasHeader tells the two apart.
std::string HttpReply::header(const std::string& name) const {
    for (const auto& entry : headers)
        if (strcasecmp(entry.first.c_str(), name.c_str()) == 0) return entry.second;
    return {};
}

Poco::Net::StreamSocket connectFrom(const std::string& sourceAddress, unsigned short port) {
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
    // Port 0 lets the system pick the local port; the address must be bound before connecting, or
    // the system would choose that too.
    socket.impl()->bind(Poco::Net::SocketAddress(sourceAddress, 0));
    socket.connect(Poco::Net::SocketAddress("127.0.0.1", port));
    return socket;
}

HttpReply rawExchange(unsigned short port, const std::string& request, int timeoutSeconds, const std::string& host) {
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress(host, port));
    return exchangeOn(socket, request, timeoutSeconds);
}

HttpReply exchangeOn(Poco::Net::StreamSocket& socket, const std::string& request, int timeoutSeconds) {
    const unsigned short port = socket.peerAddress().port();
    // The limit applies to each receive, not to the whole exchange; a timeout is not caught below
    // and reaches the caller.
    socket.setReceiveTimeout(Poco::Timespan(timeoutSeconds, 0));
    socket.sendBytes(request.data(), static_cast<int>(request.size()));
    // Half-close: a request without a length then ends here instead of when the server times out.
    socket.shutdownSend();
    std::string raw;
    char buffer[8192];
    try {
        int count = 0;
        while ((count = socket.receiveBytes(buffer, sizeof(buffer))) > 0) raw.append(buffer, count);
    } catch (const Poco::Net::ConnectionResetException&) {
        // the server may reset after its reply; what arrived still counts
    }
    HttpReply reply = parseHttpReply(raw);
    if (port == kAgentPort) recordAgentReply(request, reply.status, reply.header("Content-Type"), reply.body);
    return reply;
}

HttpReply httpRequest(unsigned short port, const std::string& method, const std::string& target,
                      const std::string& body, const std::string& contentType, const std::string& host) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    if (!contentType.empty()) request += "Content-Type: " + contentType + "\r\n";
    // A POST with an empty body still sends "Content-Length: 0", while a GET sends the header only
    // with a body.
    if (!body.empty() || (method != "GET" && method != "HEAD" && method != "DELETE"))
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    return rawExchange(port, request, 30, host);
}

}  // namespace quorbal::Testing
