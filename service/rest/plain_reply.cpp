#include "plain_reply.h"

#include <algorithm>
#include <istream>
#include <optional>
#include <streambuf>

#include <Poco/Ascii.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/NumberParser.h>

namespace quorbal::Engine::REST {
namespace {

// What one socket read may bring, as the library's own session buffer.
constexpr std::size_t kReadSize = 8192;
// A head still without its end after this much is refused rather than held on to.
constexpr std::size_t kMaxHead = 1024 * 1024;

// Bytes already in memory, read through a stream by the library's parser.
class MemoryBuffer : public std::streambuf {
public:
    MemoryBuffer(const char* begin, const char* end) {
        char* first = const_cast<char*>(begin);
        setg(first, first, const_cast<char*>(end));
    }
    std::size_t consumed() const { return static_cast<std::size_t>(gptr() - eback()); }
};

// The status code the parser took from the status line (the second word, at most 3 characters), read
// as a number as the parser reads it; the library keeps it in an enumeration that need not hold
// every code a peer may send.
int statusCode(const char* begin, const char* end) {
    const char* at = begin;
    while (at < end && Poco::Ascii::isSpace(*at)) ++at;
    for (int length = 0; at < end && !Poco::Ascii::isSpace(*at) && length < 8; ++length) ++at;
    while (at < end && Poco::Ascii::isSpace(*at)) ++at;
    std::string code;
    while (at < end && !Poco::Ascii::isSpace(*at) && code.size() < 3) code += *at++;
    return Poco::NumberParser::parse(code);
}

}  // namespace

std::string plainRequestHead(Poco::Net::HTTPRequest& request, const std::string& host, std::uint16_t port) {
    request.setKeepAlive(false);
    if (!request.has(Poco::Net::HTTPRequest::HOST)) request.setHost(host, port);
    std::string head;
    head.reserve(256);
    head += request.getMethod();
    head += ' ';
    head += request.getURI();
    head += ' ';
    head += request.getVersion();
    head += "\r\n";
    for (const auto& [name, value] : request) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    head += "\r\n";
    return head;
}

PlainReply::PlainReply(Poco::Net::StreamSocket& socket, const Utils::ExchangeDeadline& deadline,
                       std::function<void(Poco::Timespan)> beforeRead)
    : socket_(socket), deadline_(deadline), before_read_(std::move(beforeRead)) {}

bool PlainReply::fill() {
    if (ended_) return false;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    before_read_(deadline_.slice());
    char piece[kReadSize];
    int count = 0;
    try {
        count = socket_.receiveBytes(piece, static_cast<int>(sizeof piece));
    } catch (const Poco::TimeoutException&) {
        deadline_.slice();  // a read cut short by the deadline says so
        throw;
    }
    if (count <= 0) {
        ended_ = true;
        return false;
    }
    buffer_.append(piece, static_cast<std::size_t>(count));
    return true;
}

int PlainReply::get() {
    if (start_ == buffer_.size() && !fill()) return kEnd;
    return static_cast<unsigned char>(buffer_[start_++]);
}

// The library reads a reply head line by line, and a line of two bytes with its line feed (the empty
// line "\r\n") ends it, wherever it stands; its parser stops earlier, at the first header line that
// begins with a carriage return or a line feed. Returns where the head's bytes end once all of them
// the parser reads are buffered.
std::optional<std::size_t> PlainReply::headEnd() const {
    bool first = true;
    for (std::size_t line = start_; line < buffer_.size();) {
        const std::size_t feed = buffer_.find('\n', line);
        if (feed == std::string::npos) return std::nullopt;
        const std::size_t next = feed + 1;
        if (next - line == 2) return next;
        if (!first && (buffer_[line] == '\r' || buffer_[line] == '\n')) return buffer_.size();
        first = false;
        line = next;
    }
    return std::nullopt;
}

void PlainReply::readHead(Poco::Net::HTTPResponse& response) {
    do {
        response.clear();
        std::optional<std::size_t> end = headEnd();
        while (!end) {
            if (buffered() > kMaxHead) throw Poco::Net::MessageException("reply head too long");
            if (!fill()) break;
            end = headEnd();
        }
        const char* head = buffer_.data() + start_;
        const char* headEnd = buffer_.data() + end.value_or(buffer_.size());
        MemoryBuffer memory(head, headEnd);
        std::istream in(&memory);
        response.read(in);
        status_ = statusCode(head, headEnd);
        start_ += memory.consumed();
    } while (status_ == Poco::Net::HTTPResponse::HTTP_CONTINUE);
}

void PlainReply::deliver(std::size_t count, std::uint64_t& total, std::size_t maxBytes,
                         const std::function<void(const char*, std::size_t)>& sink) {
    total += count;
    if (total > maxBytes) throw Utils::ReplyTooLarge(maxBytes);
    sink(buffer_.data() + start_, count);
    start_ += count;
}

std::uint64_t PlainReply::readUpTo(std::uint64_t length, std::size_t maxBytes,
                                   const std::function<void(const char*, std::size_t)>& sink) {
    std::uint64_t total = 0;
    while (total < length) {
        if (buffered() == 0 && !fill()) break;
        deliver(static_cast<std::size_t>(std::min<std::uint64_t>(buffered(), length - total)), total, maxBytes, sink);
    }
    return total;
}

// Chunks as the library reads them: a size line of at most 8 hex digits (extensions after ";"
// ignored), the chunk's bytes, and the line after the last chunk; any other size line, or the
// stream's end, ends the body.
std::uint64_t PlainReply::readChunked(std::size_t maxBytes, const std::function<void(const char*, std::size_t)>& sink) {
    std::uint64_t total = 0;
    for (;;) {
        int c = get();
        while (c != kEnd && Poco::Ascii::isSpace(c)) c = get();
        std::string size;
        while (c != kEnd && Poco::Ascii::isHexDigit(c) && size.size() < 8) {
            size += static_cast<char>(c);
            c = get();
        }
        if (c != kEnd && !(Poco::Ascii::isSpace(c) || c == ';')) return total;
        while (c != kEnd && c != '\n') c = get();
        unsigned chunk = 0;
        if (!Poco::NumberParser::tryParseHex(size, chunk)) return total;
        if (chunk == 0) {
            c = get();
            while (c != kEnd && c != '\n') c = get();
            return total;
        }
        std::uint64_t left = chunk;
        while (left > 0) {
            if (buffered() == 0 && !fill()) return total;
            const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(buffered(), left));
            deliver(count, total, maxBytes, sink);
            left -= count;
        }
    }
}

std::uint64_t PlainReply::readBody(const Poco::Net::HTTPResponse& response, bool expectBody, std::size_t maxBytes,
                                   const std::function<void(const char*, std::size_t)>& sink) {
    const int status = status_;
    if (!expectBody || status < 200 || status == Poco::Net::HTTPResponse::HTTP_NO_CONTENT ||
        status == Poco::Net::HTTPResponse::HTTP_NOT_MODIFIED)
        return 0;
    if (response.getChunkedTransferEncoding()) return readChunked(maxBytes, sink);
    if (response.hasContentLength())
        return readUpTo(static_cast<std::uint64_t>(std::max<Poco::Int64>(response.getContentLength64(), 0)), maxBytes,
                        sink);
    return readUpTo(UINT64_MAX, maxBytes, sink);
}

}  // namespace quorbal::Engine::REST
