#include "restclient.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <istream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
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
#include "platform.h"
#include "uri_text.h"

namespace quorbal::Engine::REST {
namespace {

constexpr const char* kFormReserved = "!$&'()*+,;=:@[]";
// Everything but letters, digits and "-._~" is encoded in query names and values.
constexpr const char* kQueryReserved = "#&+/:;=?@";

std::string multipartHead(const std::string& fieldName, const std::string& fileName) {
    return std::string("--") + RestClient::kMultipartBoundary + "\r\nContent-Disposition: form-data; name=\"" +
           fieldName + "\"; filename=\"" + fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

std::string multipartTail() {
    return std::string("\r\n--") + RestClient::kMultipartBoundary + "--\r\n";
}

constexpr size_t kChunk = 64 * 1024;

void sendFile(Poco::Net::HTTPClientSession& session, std::ostream& out, const FileRange& file,
              const Utils::ExchangeDeadline& deadline) {
    std::ifstream in(file.path, std::ios::binary);
    if (!in) throw Poco::FileNotFoundException("cannot open the file to send", file.path);
    in.seekg(static_cast<std::streamoff>(file.offset));
    char block[kChunk];
    std::uint64_t left = file.length;
    while (left > 0 && out) {
        const auto wanted = static_cast<std::streamsize>(std::min<std::uint64_t>(left, sizeof(block)));
        if (!in.read(block, wanted)) throw Poco::ReadFileException("the file to send ended early", file.path);
        session.socket().setSendTimeout(deadline.slice());
        out.write(block, wanted);
        left -= static_cast<std::uint64_t>(wanted);
    }
}

// The pieces in order, the file (if any) right after the first one.
void sendPieces(Poco::Net::HTTPClientSession& session, std::ostream& out, const std::vector<std::string_view>& pieces,
                const FileRange* file, const Utils::ExchangeDeadline& deadline) {
    for (size_t index = 0; index < pieces.size(); ++index) {
        const std::string_view piece = pieces[index];
        for (size_t offset = 0; offset < piece.size(); offset += kChunk) {
            session.socket().setSendTimeout(deadline.slice());
            const size_t size = std::min(kChunk, piece.size() - offset);
            out.write(piece.data() + offset, static_cast<std::streamsize>(size));
        }
        if (index == 0 && file != nullptr) sendFile(session, out, *file, deadline);
    }
    out.flush();
}

// Port text of the base URL, read like std::stoi: leading blanks and a sign, trailing text ignored;
// an empty text is no number either.
int parseUrlPort(const std::string& text) {
    int value = 0;
    try {
        value = std::stoi(text);
    } catch (const std::exception&) {
        throw std::invalid_argument("Invalid port in base URL");
    }
    if (value < 0 || value > 65535) throw std::invalid_argument("Invalid port in base URL");
    return value;
}

// A connection of the call's own, watched by the abort from before its connect on. Connecting waits
// under the socket's own send time-out where that bounds it: the library's bounded connect instead
// switches the socket to non-blocking and back around a poll.
Poco::Net::StreamSocket connectWatched(const Poco::Net::SocketAddress& address, Poco::Timespan timeout,
                                       CallAbort* abort, std::unique_ptr<WatchedCall>& watched) {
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
    socket.setNoDelay(true);
    return socket;
}

// One request's session over a connection of its own (see connectWatched).
class PlainSession : public Poco::Net::HTTPClientSession {
public:
    PlainSession(const std::string& host, Poco::UInt16 port, CallAbort* abort)
        : HTTPClientSession(host, port), abort_(abort) {}

protected:
    void connect(const Poco::Net::SocketAddress& address) override {
        attachSocket(connectWatched(address, getTimeout(), abort_, watched_));
    }

private:
    CallAbort* abort_;  // the calling thread's, alive for the call
    std::unique_ptr<WatchedCall> watched_;
};

// The same over TLS: the handshake runs on the watched connection, the peer checked as the library's
// own session checks it (the host name, against the context's trust).
class TlsSession : public Poco::Net::HTTPSClientSession {
public:
    TlsSession(const std::string& host, Poco::UInt16 port, Poco::Net::Context::Ptr context, CallAbort* abort)
        : HTTPSClientSession(host, port, context), context_(std::move(context)), abort_(abort) {}

protected:
    void connect(const Poco::Net::SocketAddress& address) override {
        const Poco::Net::StreamSocket plain = connectWatched(address, getTimeout(), abort_, watched_);
        attachSocket(Poco::Net::SecureStreamSocket::attach(plain, getHost(), context_));
    }

private:
    Poco::Net::Context::Ptr context_;
    CallAbort* abort_;  // the calling thread's, alive for the call
    std::unique_ptr<WatchedCall> watched_;
};

// The socket's receive time-out as what is left of the exchange's time, set again only once it has
// fallen more than kSlack below the one set: a quick exchange sets it once, at connect, and a read
// outlasts the deadline by at most kSlack.
class ReceiveBound {
public:
    ReceiveBound(Poco::Net::HTTPClientSession& session, Poco::Timespan set) : session_(session), set_(set) {}
    void apply(Poco::Timespan left) {
        if (set_ - left <= kSlack) return;
        session_.socket().setReceiveTimeout(left);
        set_ = left;
    }

private:
    static constexpr Poco::Timespan::TimeDiff kSlack = 5000;  // microseconds
    Poco::Net::HTTPClientSession& session_;
    Poco::Timespan set_;
};

bool namesOtherAuthority(const std::string& reference) {
    if (reference.rfind("//", 0) == 0) return true;
    const size_t colon = reference.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    const size_t stop = reference.find_first_of("/?#");
    if (stop != std::string::npos && stop < colon) return false;
    for (size_t i = 0; i < colon; ++i) {
        const char c = reference[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return false;
    }
    return true;
}

}  // namespace

RestClient::RestClient(const std::string& baseUrl, int port, std::chrono::milliseconds timeout, ExchangeBounds bounds)
    : timeout_(timeout), bounds_(bounds) {
    std::string rest = baseUrl;
    std::string scheme = "http";
    if (rest.rfind("http://", 0) == 0) {
        rest.erase(0, 7);
    } else if (rest.rfind("https://", 0) == 0) {
        scheme = "https";
        rest.erase(0, 8);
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
    if (port >= 1) {
        effective = port;
    } else if (urlPort >= 1) {
        effective = urlPort;
    }

    baseUri_.setScheme(scheme);
    baseUri_.setHost(host);
    if (effective > 0) baseUri_.setPort(static_cast<unsigned short>(effective));
    baseUri_.setPath(path);  // decodes percent escapes

    LogHolder::instance().logger()->info("RestClient() init with baseUri_: scheme={}, host={}, port={}, path={};",
                                         Utils::logText(baseUri_.getScheme()), Utils::logText(baseUri_.getHost()),
                                         baseUri_.getPort(), Utils::logText(baseUri_.getPath()));
}

RestClient::~RestClient() = default;
RestClient::RestClient(RestClient&& other) noexcept = default;
RestClient& RestClient::operator=(RestClient&& other) noexcept = default;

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
    return path.substr(0, path.find_first_of("?#")) + '?' + query;
}

std::string RestClient::resolveTarget(const std::string& basePath, const std::string& reference) {
    return resolveReference(basePath, reference);
}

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

    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    if (target.getScheme() == "https") {
        if (tlsContext_.isNull()) throw Poco::IllegalStateException("no TLS context for " + target.getHost());
        session = std::make_unique<TlsSession>(target.getHost(), target.getPort(), tlsContext_, CallAbort::current());
    } else {
        session = std::make_unique<PlainSession>(target.getHost(), target.getPort(), CallAbort::current());
    }
    session->setTimeout(deadline.slice());
    session->setKeepAlive(false);

    Poco::Net::HTTPRequest httpRequest(outgoing.method, requestTarget, Poco::Net::HTTPMessage::HTTP_1_1);
    httpRequest.set("User-Agent", userAgent_);
    if (!token_.empty()) httpRequest.set("Authorization", "Bearer " + token_);
    if (!outgoing.body.empty()) {
        if (!outgoing.contentType.empty()) httpRequest.setContentType(outgoing.contentType);
        Poco::Int64 length = 0;
        for (const std::string_view piece : outgoing.body) length += static_cast<Poco::Int64>(piece.size());
        if (outgoing.file != nullptr) length += static_cast<Poco::Int64>(outgoing.file->length);
        httpRequest.setContentLength64(length);
        std::ostream& out = session->sendRequest(httpRequest);
        // A peer that answers before taking the whole body still has its reply read below.
        sendPieces(*session, out, outgoing.body, outgoing.file, deadline);
    } else {
        session->sendRequest(httpRequest);
    }

    Poco::Net::HTTPResponse httpResponse;
    // The connection was made with the session's time-out as its receive time-out.
    ReceiveBound receiveBound(*session, session->getTimeout());
    receiveBound.apply(deadline.slice());
    std::istream& in = session->receiveResponse(httpResponse);
    RawResponse response;
    response.status = static_cast<int>(httpResponse.getStatus());
    response.reason = httpResponse.getReason();
    for (const auto& header : httpResponse) response.headers[header.first] = header.second;
    const BodySink keep = [&response](const char* data, std::size_t size) { response.body.append(data, size); };
    if (httpResponse.hasContentLength() &&
        httpResponse.getContentLength64() > static_cast<Poco::Int64>(bounds.maxReplyBytes)) {
        throw ReplyTooLarge(bounds.maxReplyBytes);
    }
    response.bodyBytes = Utils::readBounded(
        in, bounds.maxReplyBytes, deadline, [&receiveBound](Poco::Timespan slice) { receiveBound.apply(slice); },
        sink != nullptr ? *sink : keep);
    // A reply cut short of its announced length is a failed exchange, not a smaller file.
    if (httpResponse.hasContentLength() &&
        static_cast<Poco::Int64>(response.bodyBytes) < httpResponse.getContentLength64()) {
        throw Poco::Net::MessageException("reply body ended after " + std::to_string(response.bodyBytes) + " of " +
                                          std::to_string(httpResponse.getContentLength64()) + " bytes");
    }
    session->reset();
    return response;
}

}  // namespace quorbal::Engine::REST
