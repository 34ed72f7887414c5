#include "restclient.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <spdlog/spdlog.h>

#include "bounded_read.h"
#include "call_abort.h"
#include "client_tls_context.h"
#include "log_holder.h"
#include "log_text.h"
#include "plain_reply.h"
#include "platform.h"
#include "uri_text.h"

namespace quorbal::Engine::REST {
namespace {

// For form names and values, where a bare '&', '=' or '+' would read as a field separator, the end
// of a name or a blank.
constexpr const char* kFormReserved = "!$&'()*+,;=:@[]";
// Everything but letters, digits and "-._~" is encoded in query names and values.
constexpr const char* kQueryReserved = "#&+/:;=?@";

// Ends with the blank line that closes the part's headers, so the file's first byte must follow
// directly.
std::string multipartHead(const std::string& fieldName, const std::string& fileName) {
    return std::string("--") + RestClient::kMultipartBoundary + "\r\nContent-Disposition: form-data; name=\"" +
           fieldName + "\"; filename=\"" + fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

// The leading line break belongs to the boundary, not to the file, so the receiver gets the file's
// bytes unchanged.
std::string multipartTail() {
    return std::string("\r\n--") + RestClient::kMultipartBoundary + "--\r\n";
}

// The most that is written between two renewals of the send time-out, and the size of sendFile's
// stack buffer.
constexpr size_t kChunk = 64 * 1024;

// The time-outs the exchange's socket holds, so that an operation whose slice is about the one in place
// costs no system call to set it again. Slices only shrink within an exchange; keeping one 10 ms
// longer than its slice lets that operation end at most 10 ms after the deadline.
class SocketTimeouts {
public:
    static constexpr Poco::Timespan::TimeDiff kSlackMicroseconds = 10000;

    // `connected`: what the connect gives both time-outs. The socket may be connected later, in place.
    SocketTimeouts(Poco::Net::StreamSocket& socket, Poco::Timespan connected)
        : socket_(socket), send_(connected), receive_(connected) {}

    void send(Poco::Timespan slice) {
        if (!closeEnough(send_, slice)) socket_.setSendTimeout(send_ = slice);
    }
    void receive(Poco::Timespan slice) {
        if (!closeEnough(receive_, slice)) socket_.setReceiveTimeout(receive_ = slice);
    }

private:
    static bool closeEnough(Poco::Timespan set, Poco::Timespan slice) {
        return slice <= set && (set - slice).totalMicroseconds() <= kSlackMicroseconds;
    }

    Poco::Net::StreamSocket& socket_;
    Poco::Timespan send_;
    Poco::Timespan receive_;
};

// Writes a piece of the request out: the library's request stream, or the socket itself. False once
// nothing more can go out.
using Writer = std::function<bool(const char* data, std::size_t size)>;

void sendFile(SocketTimeouts& timeouts, const Writer& out, const FileRange& file,
              const Utils::ExchangeDeadline& deadline) {
    std::ifstream in(file.path, std::ios::binary);
    if (!in) throw Poco::FileNotFoundException("cannot open the file to send", file.path);
    in.seekg(static_cast<std::streamoff>(file.offset));
    char block[kChunk];
    std::uint64_t left = file.length;
    while (left > 0) {
        const auto wanted = static_cast<std::streamsize>(std::min<std::uint64_t>(left, sizeof(block)));
        if (!in.read(block, wanted)) throw Poco::ReadFileException("the file to send ended early", file.path);
        timeouts.send(deadline.slice());
        if (!out(block, static_cast<std::size_t>(wanted))) return;
        left -= static_cast<std::uint64_t>(wanted);
    }
}

// The pieces in order, the file (if any) right after the first one.
void sendPieces(SocketTimeouts& timeouts, const Writer& out, const std::vector<std::string_view>& pieces,
                const FileRange* file, const Utils::ExchangeDeadline& deadline) {
    for (size_t index = 0; index < pieces.size(); ++index) {
        const std::string_view piece = pieces[index];
        for (size_t offset = 0; offset < piece.size(); offset += kChunk) {
            timeouts.send(deadline.slice());
            if (!out(piece.data() + offset, std::min(kChunk, piece.size() - offset))) return;
        }
        if (index == 0 && file != nullptr) sendFile(timeouts, out, *file, deadline);
    }
}

// A blocking send may take part of the bytes when its time-out strikes: the rest goes in the next.
void sendAll(Poco::Net::StreamSocket& socket, const char* data, std::size_t size) {
    while (size > 0) {
        const int sent = socket.sendBytes(data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        if (sent <= 0) throw Poco::Net::NetException("the connection took no more of the request");
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

// Port text of the base URL, read like std::stoi: leading blanks and a sign, trailing text ignored;
// an empty text is no number either.
int parseUrlPort(const std::string& text) {
    int value = 0;
    try {
        // "8080x" gives 8080, while "abc" and a number too large for int both throw and end in the
        // same message.
        value = std::stoi(text);
    } catch (const std::exception&) {
        throw std::invalid_argument("Invalid port in base URL");
    }
    // Zero passes: the constructor treats it as no port given.
    if (value < 0 || value > 65535) throw std::invalid_argument("Invalid port in base URL");
    return value;
}

// A connection of the call's own, watched by the abort from before its connect on. Connecting waits
// under the socket's own send time-out where that bounds it: the library's bounded connect instead
// switches the socket to non-blocking and back around a poll.
// Nagle's wait matters only to a request written in more than one piece: `noDelay` turns it off.
Poco::Net::StreamSocket connectWatched(const Poco::Net::SocketAddress& address, Poco::Timespan timeout,
                                       CallAbort* abort, std::unique_ptr<WatchedCall>& watched, bool noDelay) {
    Poco::Net::StreamSocket socket(address.family());
    watched = std::make_unique<WatchedCall>(abort, socket);
    socket.setSendTimeout(timeout);
    socket.setReceiveTimeout(timeout);
    if (!Platform::sendTimeoutBoundsConnect()) {
        socket.connect(address, timeout);
    } else {
        const auto started = std::chrono::steady_clock::now();
        try {
            socket.connect(address);
        } catch (const Poco::TimeoutException&) {
            throw;
        } catch (const Poco::Exception&) {
            // Reported as the library's bounded connect reports it.
            if (std::chrono::steady_clock::now() - started >= std::chrono::microseconds(timeout.totalMicroseconds()))
                throw Poco::TimeoutException("connect timed out", address.toString());
            throw;
        }
    }
    if (noDelay) socket.setNoDelay(true);
    return socket;
}

// A request's session over a TLS connection of its own (see connectWatched): the handshake runs on
// the watched connection, the peer checked as the library's own session checks it (the host name,
// against the context's trust).
class TlsSession : public Poco::Net::HTTPSClientSession {
public:
    TlsSession(const std::string& host, Poco::UInt16 port, Poco::Net::Context::Ptr context, CallAbort* abort)
        : HTTPSClientSession(host, port, context), context_(std::move(context)), abort_(abort) {}

protected:
    void connect(const Poco::Net::SocketAddress& address) override {
        const Poco::Net::StreamSocket plain = connectWatched(address, getTimeout(), abort_, watched_, true);
        attachSocket(Poco::Net::SecureStreamSocket::attach(plain, getHost(), context_));
    }

private:
    Poco::Net::Context::Ptr context_;
    CallAbort* abort_;  // the calling thread's, alive for the call
    std::unique_ptr<WatchedCall> watched_;
};

// Tells a reference with its own host or scheme from one relative to the base. "//host/x" and
// "scheme:rest" are true; "/a:b", ":x" and "1a:b" are false. A relative name with a colon in its
// first segment, such as "items:7", counts as having a scheme.
bool namesOtherAuthority(const std::string& reference) {
    if (reference.rfind("//", 0) == 0) return true;
    const size_t colon = reference.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    // A colon after the first '/', '?' or '#' is plain data, as in "list?t=10:30".
    const size_t stop = reference.find_first_of("/?#");
    if (stop != std::string::npos && stop < colon) return false;
    for (size_t i = 0; i < colon; ++i) {
        const char c = reference[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // A scheme starts with a letter; digits, '+', '-' and '.' are allowed only after it.
        if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return false;
    }
    return true;
}

// One request's parts and where its reply goes.
struct Exchange {
    const Poco::URI& target;
    Poco::Net::HTTPRequest& request;
    const std::vector<std::string_view>& body;  // pieces sent in order; no pieces: no body at all
    const FileRange* file;                      // sent from the disk right after the first piece
    const Utils::ExchangeDeadline& deadline;
    const ExchangeBounds& bounds;
    const BodySink& sink;
    RawResponse& response;
};

// The status line and headers; an announced length above the bound ends the exchange before its body.
void takeHead(const Exchange& exchange, const Poco::Net::HTTPResponse& head, int status) {
    RawResponse& response = exchange.response;
    response.status = status;
    response.reason = head.getReason();
    for (const auto& header : head) response.headers[header.first] = header.second;
    if (head.hasContentLength() &&
        head.getContentLength64() > static_cast<Poco::Int64>(exchange.bounds.maxReplyBytes)) {
        throw ReplyTooLarge(exchange.bounds.maxReplyBytes);
    }
}

// A reply cut short of its announced length is a failed exchange, not a smaller file.
void checkWhole(const Poco::Net::HTTPResponse& head, std::uint64_t bodyBytes) {
    if (head.hasContentLength() && static_cast<Poco::Int64>(bodyBytes) < head.getContentLength64()) {
        throw Poco::Net::MessageException("reply body ended after " + std::to_string(bodyBytes) + " of " +
                                          std::to_string(head.getContentLength64()) + " bytes");
    }
}

// Requests up to this size go out in one send, head and body together.
constexpr std::size_t kOneSend = 64 * 1024;
// Up to this size a request fits one segment on any network the camera sits on: Nagle's algorithm
// holds nothing back.
constexpr std::size_t kOneSegment = 1200;

void exchangePlain(const Exchange& exchange) {
    const Poco::URI& target = exchange.target;
    const std::string head = plainRequestHead(exchange.request, target.getHost(), target.getPort());
    std::size_t size = head.size();
    for (const std::string_view piece : exchange.body) size += piece.size();
    const bool oneSend = exchange.file == nullptr && size <= kOneSend;

    const Poco::Timespan connectSlice = exchange.deadline.slice();
    std::unique_ptr<WatchedCall> watched;
    Poco::Net::StreamSocket socket =
        connectWatched(Poco::Net::SocketAddress(target.getHost(), target.getPort()), connectSlice,
                       CallAbort::current(), watched, !oneSend || size > kOneSegment);
    SocketTimeouts timeouts(socket, connectSlice);
    const Writer write = [&socket](const char* data, std::size_t count) {
        sendAll(socket, data, count);
        return true;
    };
    timeouts.send(exchange.deadline.slice());
    if (oneSend && !exchange.body.empty()) {
        std::string whole;
        whole.reserve(size);
        whole += head;
        for (const std::string_view piece : exchange.body) whole += piece;
        write(whole.data(), whole.size());
    } else {
        write(head.data(), head.size());
        sendPieces(timeouts, write, exchange.body, exchange.file, exchange.deadline);
    }

    PlainReply reply(socket, exchange.deadline, [&timeouts](Poco::Timespan slice) { timeouts.receive(slice); });
    Poco::Net::HTTPResponse httpResponse;
    reply.readHead(httpResponse);
    takeHead(exchange, httpResponse, reply.status());
    exchange.response.bodyBytes =
        reply.readBody(httpResponse, exchange.request.getMethod() != Poco::Net::HTTPRequest::HTTP_HEAD,
                       exchange.bounds.maxReplyBytes, exchange.sink);
    checkWhole(httpResponse, exchange.response.bodyBytes);
    watched.reset();
    socket.close();
}

void exchangeOverTls(const Exchange& exchange, const Poco::Net::Context::Ptr& context) {
    TlsSession session(exchange.target.getHost(), exchange.target.getPort(), context, CallAbort::current());
    const Poco::Timespan connectSlice = exchange.deadline.slice();
    session.setTimeout(connectSlice);
    session.setKeepAlive(false);
    SocketTimeouts timeouts(session.socket(), connectSlice);
    if (!exchange.body.empty()) {
        std::ostream& out = session.sendRequest(exchange.request);
        // A peer that answers before taking the whole body still has its reply read below.
        const Writer write = [&out](const char* data, std::size_t count) {
            return static_cast<bool>(out.write(data, static_cast<std::streamsize>(count)));
        };
        sendPieces(timeouts, write, exchange.body, exchange.file, exchange.deadline);
        out.flush();
    } else {
        session.sendRequest(exchange.request);
    }

    Poco::Net::HTTPResponse httpResponse;
    timeouts.receive(exchange.deadline.slice());
    std::istream& in = session.receiveResponse(httpResponse);
    takeHead(exchange, httpResponse, static_cast<int>(httpResponse.getStatus()));
    exchange.response.bodyBytes = Utils::readBounded(
        in, exchange.bounds.maxReplyBytes, exchange.deadline,
        [&timeouts](Poco::Timespan slice) { timeouts.receive(slice); }, exchange.sink);
    checkWhole(httpResponse, exchange.response.bodyBytes);
    session.reset();
}

}  // namespace

// Splits the base URL by hand into scheme, authority and path; without a scheme it is http.
// "host:8443/api" with port 0 gives host "host", port 8443 and path "/api". Throws
// std::invalid_argument for an empty host or a port that is no number or out of range.
RestClient::RestClient(const std::string& baseUrl, int port, std::chrono::milliseconds timeout, ExchangeBounds bounds)
    : timeout_(timeout), bounds_(bounds) {
    std::string rest = baseUrl;
    std::string scheme = "http";
    if (rest.rfind("http://", 0) == 0) {
        rest.erase(0, 7);
    } else if (rest.rfind("https://", 0) == 0) {
        scheme = "https";
        rest.erase(0, 8);
        // Taken only for an https base; exchange refuses an https target on a client without it.
        tlsContext_ = clientTlsContext();
    }

    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);

    const size_t colon = authority.find(':');
    const std::string host = authority.substr(0, colon);
    int urlPort = 0;
    if (colon != std::string::npos) urlPort = parseUrlPort(authority.substr(colon + 1));
    if (host.empty()) throw std::invalid_argument("Invalid base URL: host is empty");
    if (port > 65535) throw std::invalid_argument("Port out of range");
    int effective = 0;
    // The argument wins over the URL's port, and zero or a negative value means none was given.
    if (port >= 1) {
        effective = port;
    } else if (urlPort >= 1) {
        effective = urlPort;
    }

    baseUri_.setScheme(scheme);
    baseUri_.setHost(host);
    // Left unset when neither source names a port, so that getPort() answers with the scheme's
    // default.
    if (effective > 0) baseUri_.setPort(static_cast<unsigned short>(effective));
    baseUri_.setPath(path);  // decodes percent escapes

    LogHolder::instance().logger()->info("RestClient() init with baseUri_: scheme={}, host={}, port={}, path={};",
                                         Utils::logText(baseUri_.getScheme()), Utils::logText(baseUri_.getHost()),
                                         baseUri_.getPort(), Utils::logText(baseUri_.getPath()));
}

RestClient::~RestClient() = default;
RestClient::RestClient(RestClient&& other) noexcept = default;
RestClient& RestClient::operator=(RestClient&& other) noexcept = default;

// Used from the next request on; an empty token sends no Authorization header.
void RestClient::setToken(const std::string& token) {
    token_ = token;
}

RawResponse RestClient::get(const std::string& path) const {
    return request(Poco::Net::HTTPRequest::HTTP_GET, path, nullptr, "");
}

RawResponse RestClient::get(const std::string& path, const QueryParams& params) const {
    return request(Poco::Net::HTTPRequest::HTTP_GET, buildPathWithQuery(path, params), nullptr, "");
}

RawResponse RestClient::del(const std::string& path, const QueryParams& params) const {
    return request(Poco::Net::HTTPRequest::HTTP_DELETE, buildPathWithQuery(path, params), nullptr, "");
}

RawResponse RestClient::patchJson(const std::string& path, const boost::json::value& body,
                                  const QueryParams& params) const {
    // Must stay alive until the call returns, since the outgoing body holds only a view of it.
    const std::string text = boost::json::serialize(body);
    return request(Poco::Net::HTTPRequest::HTTP_PATCH, buildPathWithQuery(path, params), &text, "application/json");
}

RawResponse RestClient::postJson(const std::string& path, const boost::json::value& body) const {
    const std::string text = boost::json::serialize(body);
    return request(Poco::Net::HTTPRequest::HTTP_POST, path, &text, "application/json");
}

RawResponse RestClient::postJson(const std::string& path, const boost::json::value& body,
                                 const QueryParams& params) const {
    return postJson(buildPathWithQuery(path, params), body);
}

RawResponse RestClient::postForm(const std::string& path, const boost::json::object& fields) const {
    const std::string text = buildForm(fields);
    return request(Poco::Net::HTTPRequest::HTTP_POST, path, &text, "application/x-www-form-urlencoded");
}

RawResponse RestClient::postMultipart(const std::string& path, const std::string& fieldName,
                                      const std::string& fileName, std::string_view bytes) const {
    // The file is sent from where it lies, between the part's head and tail: no copy of it is made.
    const std::string head = multipartHead(fieldName, fileName);
    const std::string tail = multipartTail();
    const std::string contentType = std::string("multipart/form-data; boundary=") + kMultipartBoundary;
    ExchangeBounds transfer = bounds_;
    // Raises a short deadline for the upload but keeps a longer one; the reply's byte limit stays
    // the client's own.
    transfer.deadline = std::max(transfer.deadline, kTransferDeadline);
    return exchange({Poco::Net::HTTPRequest::HTTP_POST, path, {head, bytes, tail}, contentType}, nullptr, transfer);
}

RawResponse RestClient::postMultipartFile(const std::string& path, const std::string& fieldName,
                                          const std::string& fileName, const FileRange& file) const {
    const std::string head = multipartHead(fieldName, fileName);
    const std::string tail = multipartTail();
    const std::string contentType = std::string("multipart/form-data; boundary=") + kMultipartBoundary;
    ExchangeBounds transfer = bounds_;
    transfer.deadline = std::max(transfer.deadline, kTransferDeadline);
    // Only head and tail are given as pieces; sendPieces puts the file between them.
    return exchange({Poco::Net::HTTPRequest::HTTP_POST, path, {head, tail}, contentType, &file}, nullptr, transfer);
}

RawResponse RestClient::getInto(const std::string& path, const BodySink& sink, const ExchangeBounds& bounds) const {
    return exchange({Poco::Net::HTTPRequest::HTTP_GET, path, {}, ""}, &sink, bounds);
}

RawResponse RestClient::postJsonInto(const std::string& path, const boost::json::value& body, const BodySink& sink,
                                     const ExchangeBounds& bounds) const {
    const std::string text = boost::json::serialize(body);
    return exchange({Poco::Net::HTTPRequest::HTTP_POST, path, {text}, "application/json"}, &sink, bounds);
}

// Strings go in without JSON quotes, other values as their JSON text: {"name":"a&b","n":5} becomes
// name=a%26b&n=5, and a null becomes the word null.
std::string RestClient::buildForm(const boost::json::object& fields) {
    std::string form;
    bool first = true;
    for (const auto& member : fields) {
        if (!first) form += '&';
        first = false;
        form += percentEncode(member.key(), kFormReserved);
        form += '=';
        const boost::json::value& value = member.value();
        form += percentEncode(value.is_string() ? std::string(value.get_string()) : boost::json::serialize(value),
                              kFormReserved);
    }
    return form;
}

// Builds in one string the same bytes that postMultipart sends as three pieces, at the cost of
// copying the file.
std::string RestClient::multipartBody(const std::string& fieldName, const std::string& fileName,
                                      std::string_view bytes) {
    std::string body = multipartHead(fieldName, fileName);
    body += bytes;
    body += multipartTail();
    return body;
}

std::string RestClient::buildPathWithQuery(const std::string& path, const QueryParams& params) {
    if (params.empty()) return path;
    std::string query;
    for (const auto& [name, value] : params) {
        if (!query.empty()) query += '&';
        query += percentEncode(name, kQueryReserved) + '=' + percentEncode(value, kQueryReserved);
    }
    // Given parameters replace a query or fragment already in the path: "/a?x=1#f" with y=2
    // becomes "/a?y=2". With no parameters the path is returned untouched above.
    return path.substr(0, path.find_first_of("?#")) + '?' + query;
}

std::string RestClient::resolveTarget(const std::string& basePath, const std::string& reference) {
    return resolveReference(basePath, reference);
}

// A null body sends none. A pointer to an empty string still makes one piece, so the request
// carries its content type and a Content-Length of 0.
RawResponse RestClient::request(const std::string& method, const std::string& pathWithQuery, const std::string* body,
                                const std::string& contentType) const {
    Outgoing outgoing{method, pathWithQuery, {}, contentType};
    if (body != nullptr) outgoing.body.emplace_back(*body);
    return exchange(outgoing, nullptr, bounds_);
}

RawResponse RestClient::exchange(const Outgoing& outgoing, const BodySink* sink, const ExchangeBounds& bounds) const {
    const Utils::ExchangeDeadline deadline(bounds.deadline, timeout_);
    const std::string& pathWithQuery = outgoing.pathWithQuery;
    Poco::URI target(baseUri_);
    std::string requestTarget;
    if (namesOtherAuthority(pathWithQuery)) {
        target.resolve(pathWithQuery);
        requestTarget = target.getPathAndQuery();
    } else {
        std::string basePath;
        Poco::URI::encode(baseUri_.getPath(), "?#", basePath);
        requestTarget = resolveReference(basePath, pathWithQuery);
    }
    const bool secure = target.getScheme() == "https";
    if (secure && tlsContext_.isNull()) throw Poco::IllegalStateException("no TLS context for " + target.getHost());

    Poco::Net::HTTPRequest httpRequest(outgoing.method, requestTarget, Poco::Net::HTTPMessage::HTTP_1_1);
    httpRequest.set("User-Agent", userAgent_);
    if (!token_.empty()) httpRequest.set("Authorization", "Bearer " + token_);
    if (!outgoing.body.empty()) {
        if (!outgoing.contentType.empty()) httpRequest.setContentType(outgoing.contentType);
        Poco::Int64 length = 0;
        for (const std::string_view piece : outgoing.body) length += static_cast<Poco::Int64>(piece.size());
        if (outgoing.file != nullptr) length += static_cast<Poco::Int64>(outgoing.file->length);
        httpRequest.setContentLength64(length);
    }

    RawResponse response;
    const BodySink keep = [&response](const char* data, std::size_t size) { response.body.append(data, size); };
    const Exchange call{target, httpRequest, outgoing.body, outgoing.file, deadline, bounds,
                            sink != nullptr ? *sink : keep, response};
    if (secure) {
        exchangeOverTls(call, tlsContext_);
    } else {
        exchangePlain(call);
    }
    return response;
}

}  // namespace quorbal::Engine::REST
