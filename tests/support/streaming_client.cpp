/*
 * Sends large HTTP requests piece by piece while reading the reply at the same time. Body sources
 * are functions that hand out one block per call and can be wrapped in one another; the exchange
 * pulls blocks from them on a sender thread and writes them to the socket. The calling thread
 * collects the reply and parses it after the sender has ended.
 */
#include "streaming_client.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <sys/socket.h>
#include <thread>

#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

namespace quorbal::Testing {
namespace {

constexpr std::size_t kPiece = 64 * 1024;

// send() without SIGPIPE: the server may close while we are still sending.
bool sendAll(int descriptor, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send() may accept only part of the bytes, so the loop goes on from where it stopped.
        const ssize_t count = ::send(descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) return false;
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

}  // namespace

BodySource fillerBody(std::uint64_t size) {
    // The remaining count is shared by all copies of the returned function, so a source can be
    // used up only once. A size of 150000 gives blocks of 65536, 65536 and 18928 bytes.
    auto left = std::make_shared<std::uint64_t>(size);
    return [left](std::string& block) {
        if (*left == 0) return false;
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(*left, kPiece));
        block.assign(count, 'f');
        *left -= count;
        return true;
    };
}

BodySource chunked(BodySource source) {
    auto done = std::make_shared<bool>(false);
    return [source = std::move(source), done](std::string& block) {
        if (*done) return false;
        std::string piece;
        // When the source is finished, the closing chunk still goes out as a block of its own, and
        // only the next call returns false.
        if (!source(piece)) {
            *done = true;
            block = "0\r\n\r\n";
            return true;
        }
        std::ostringstream framed;
        // The size is in hex: "hello" becomes "5\r\nhello\r\n", and a full 64 KiB piece starts
        // with 10000. The source must not hand out an empty piece, as a size of 0 would end the
        // body early.
        framed << std::hex << piece.size() << "\r\n" << piece << "\r\n";
        block = framed.str();
        return true;
    };
}

BodySource fileBody(const std::string& head, const std::string& path, const std::string& tail) {
    auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
    auto stage = std::make_shared<int>(0);
    return [=](std::string& block) {
        if (*stage == 0) {
            *stage = 1;
            block = head;
            return true;
        }
        if (*stage == 1) {
            block.resize(kPiece);
            file->read(block.data(), static_cast<std::streamsize>(block.size()));
            // The last read is usually short, so the block shrinks to what was read. Nothing read,
            // also when the file could not be opened, moves on to the tail.
            block.resize(static_cast<std::size_t>(file->gcount()));
            if (!block.empty()) return true;
            *stage = 2;
            block = tail;
            return true;
        }
        return false;
    };
}

HttpReply streamingExchange(unsigned short port, const std::string& head, const BodySource& body,
                            int timeoutSeconds) {
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
    // The limit applies to each wait for data, not to the whole exchange.
    socket.setReceiveTimeout(Poco::Timespan(timeoutSeconds, 0));
    const int descriptor = socket.impl()->sockfd();
    std::thread sender([&] {
        if (!sendAll(descriptor, head)) return;
        std::string block;
        while (body(block)) {
            if (!sendAll(descriptor, block)) return;
        }
    });
    std::string raw;
    char buffer[8192];
    try {
        int count = 0;
        while ((count = socket.receiveBytes(buffer, sizeof(buffer))) > 0) raw.append(buffer, count);
    } catch (const Poco::Exception&) {
        // a reset after the reply: what arrived still counts
    }
    // Unblocks a sender the server stopped reading from.
    ::shutdown(descriptor, SHUT_RDWR);
    // The thread uses this function's locals by reference and must end before they go.
    sender.join();
    return parseHttpReply(raw);
}

}  // namespace quorbal::Testing
