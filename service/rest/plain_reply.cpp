#include "plain_reply.h"

#include <algorithm>
#include <optional>

#include <Poco/Ascii.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>

namespace quorbal::Engine::REST {
namespace {

// What one socket read may bring, as the library's own session buffer.
constexpr std::size_t kReadSize = 8192;
// A head still without its end after this much is refused rather than held on to.
constexpr std::size_t kMaxHead = 1024 * 1024;

// Buffered bytes read one at a time, as the library's parser reads its stream.
class Cursor {
public:
    static constexpr int kEnd = -1;
    Cursor(const char* begin, const char* end) : begin_(begin), at_(begin), end_(end) {}
    int get() { return at_ < end_ ? static_cast<unsigned char>(*at_++) : kEnd; }
    void unget(int c) {
        if (c != kEnd) --at_;
    }
    std::size_t consumed() const { return static_cast<std::size_t>(at_ - begin_); }

private:
    const char* begin_;
    const char* at_;
    const char* end_;
};

bool isSpace(int c) {
    return c != Cursor::kEnd && Poco::Ascii::isSpace(c);
}

// The header fields as the library reads them: at most 100, names up to 256 bytes and values up to
// 8192, lines without a colon skipped, folded lines joined, trailing blanks dropped, encoded words
// decoded; the first line that begins with CR or LF ends them.
void readFields(Cursor& in, Poco::Net::HTTPResponse& response) {
    constexpr int kEnd = Cursor::kEnd;
    std::string name;
    std::string value;
    int fields = 0;
    int c = in.get();
    const auto readLine = [&](const char* failure) {
        while (c != kEnd && c != '\r' && c != '\n' && value.size() < 8192) {
            value += static_cast<char>(c);
            c = in.get();
        }
        if (c == '\r') c = in.get();
        if (c == '\n') {
            c = in.get();
        } else if (c != kEnd) {
            throw Poco::Net::MessageException(failure);
        }
    };
    while (c != kEnd && c != '\r' && c != '\n') {
        if (fields == 100) throw Poco::Net::MessageException("Too many header fields");
        name.clear();
        value.clear();
        while (c != kEnd && c != ':' && c != '\n' && name.size() < 256) {
            name += static_cast<char>(c);
            c = in.get();
        }
        if (c == '\n') {
            c = in.get();
            continue;
        }
        if (c != ':') throw Poco::Net::MessageException("Field name too long/no colon found");
        c = in.get();
        while (isSpace(c) && c != '\r' && c != '\n') c = in.get();
        readLine("Field value too long/no CRLF found");
        while (c == ' ' || c == '\t') readLine("Folded field value too long/no CRLF found");
        Poco::trimRightInPlace(value);
        response.add(name, Poco::Net::MessageHeader::decodeWord(value));
        ++fields;
    }
    in.unget(c);
}

// The status line and the fields as the library's parser reads them, with the same failures; returns
// the status code as a number (the library keeps it in an enumeration that need not hold every code
// a peer may send).
int readResponseHead(Cursor& in, Poco::Net::HTTPResponse& response) {
    constexpr int kEnd = Cursor::kEnd;
    std::string version;
    std::string status;
    std::string reason;
    int c = in.get();
    if (c == kEnd) throw Poco::Net::NoMessageException();
    while (isSpace(c)) c = in.get();
    if (c == kEnd) throw Poco::Net::MessageException("No HTTP response header");
    while (c != kEnd && !isSpace(c) && version.size() < 8) {
        version += static_cast<char>(c);
        c = in.get();
    }
    if (!isSpace(c)) throw Poco::Net::MessageException("Invalid HTTP version string");
    while (isSpace(c)) c = in.get();
    while (c != kEnd && !isSpace(c) && status.size() < 3) {
        status += static_cast<char>(c);
        c = in.get();
    }
    if (!isSpace(c)) throw Poco::Net::MessageException("Invalid HTTP status code");
    while (isSpace(c) && c != '\r' && c != '\n') c = in.get();
    while (c != kEnd && c != '\r' && c != '\n' && reason.size() < 512) {
        reason += static_cast<char>(c);
        c = in.get();
    }
    if (!isSpace(c)) throw Poco::Net::MessageException("HTTP reason string too long");
    if (c == '\r') c = in.get();
    if (c != '\n') throw Poco::Net::MessageException("Unterminated HTTP response line");
    readFields(in, response);
    c = in.get();
    while (c != '\n' && c != kEnd) c = in.get();
    const int code = Poco::NumberParser::parse(status);
    response.setVersion(version);
    response.setStatus(status);
    response.setReason(reason);
    return code;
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
        Cursor in(buffer_.data() + start_, buffer_.data() + end.value_or(buffer_.size()));
        status_ = readResponseHead(in, response);
        start_ += in.consumed();
    } while (status_ == Poco::Net::HTTPResponse::HTTP_CONTINUE);
}

void PlainReply::deliver(std::size_t count, std::uint64_t& total, std::size_t maxBytes,
                         const Utils::BodySink& sink) {
    total += count;
    if (total > maxBytes) throw Utils::ReplyTooLarge(maxBytes);
    sink(buffer_.data() + start_, count);
    start_ += count;
}

std::uint64_t PlainReply::readUpTo(std::uint64_t length, std::size_t maxBytes,
                                   const Utils::BodySink& sink) {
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
std::uint64_t PlainReply::readChunked(std::size_t maxBytes, const Utils::BodySink& sink) {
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
                                   const Utils::BodySink& sink) {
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
