// Camera replies as the client's plain connections frame them: the head, then the body it announces.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>

#include "bounded_read.h"
#include "plain_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The whole input must fit the pair's buffer, since it is written before it is read.
    if (size > 32768) return 0;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t count = ::send(pair[0], data + sent, size - sent, 0);
        if (count <= 0) break;
        sent += static_cast<std::size_t>(count);
    }
    ::shutdown(pair[0], SHUT_WR);
    Poco::Net::StreamSocket socket(new Poco::Net::StreamSocketImpl(pair[1]));
    try {
        const quorbal::Utils::ExchangeDeadline deadline(std::chrono::seconds(5), std::chrono::seconds(1));
        quorbal::Engine::REST::PlainReply reply(socket, deadline, [](Poco::Timespan) {});
        Poco::Net::HTTPResponse head;
        reply.readHead(head);
        std::string body;
        reply.readBody(head, true, 1024 * 1024, [&body](const char* bytes, std::size_t count) { body.append(bytes, count); });
    } catch (const Poco::Exception&) {
        // a malformed reply
    } catch (const std::exception&) {
        // a body above its bound
    }
    ::close(pair[0]);
    return 0;
}
