#include "restclient.h"

#include <chrono>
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
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/Timespan.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <spdlog/spdlog.h>

#include "log_holder.h"
#include "platform.h"
#include "uri_text.h"

namespace quorbal::Engine::REST {
namespace {

constexpr const char* kFormReserved = "!$&'()*+,;=:@[]";
// Everything but letters, digits and "-._~" is encoded in query names and values.
constexpr const char* kQueryReserved = "#&+/:;=?@";
constexpr const char* kCipherList = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";

Poco::AutoPtr<Poco::Net::Context> makeTlsContext() {
    static std::once_flag initialised;
    std::call_once(initialised, [] { Poco::Net::initializeSSL(); });
    // TLS_CLIENT_USE negotiates the highest version both sides offer; the system CAs are trusted,
    // the chain is verified to depth 9 and the host name is checked after the handshake.
    return new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", Poco::Net::Context::VERIFY_RELAXED, 9,
                                  true, kCipherList);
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

// A plain session whose connect waits under the socket's own send time-out where that bounds it: the
// library's bounded connect instead switches the socket to non-blocking and back around a poll.
class PlainSession : public Poco::Net::HTTPClientSession {
public:
    using HTTPClientSession::HTTPClientSession;

protected:
    void connect(const Poco::Net::SocketAddress& address) override {
        if (!Platform::sendTimeoutBoundsConnect()) {
            HTTPClientSession::connect(address);
            return;
        }
        // This client gives connecting, sending and receiving the one time-out.
        const Poco::Timespan timeout = getTimeout();
        Poco::Net::StreamSocket socket(address.family());
        socket.setSendTimeout(timeout);
        socket.setReceiveTimeout(timeout);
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
        socket.setNoDelay(true);
        attachSocket(socket);
    }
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

RestClient::RestClient(const std::string& baseUrl, int port, std::chrono::milliseconds timeout) : timeout_(timeout) {
    std::string rest = baseUrl;
    std::string scheme = "http";
    if (rest.rfind("http://", 0) == 0) {
        rest.erase(0, 7);
    } else if (rest.rfind("https://", 0) == 0) {
        scheme = "https";
        rest.erase(0, 8);
        tlsContext_ = makeTlsContext();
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
                                         baseUri_.getScheme(), baseUri_.getHost(), baseUri_.getPort(),
                                         baseUri_.getPath());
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
    const std::string text = multipartBody(fieldName, fileName, bytes);
    return request(Poco::Net::HTTPRequest::HTTP_POST, path, &text,
                   std::string("multipart/form-data; boundary=") + kMultipartBoundary);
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
    std::string body;
    body.reserve(bytes.size() + 256);
    body += "--";
    body += kMultipartBoundary;
    body += "\r\nContent-Disposition: form-data; name=\"" + fieldName + "\"; filename=\"" + fileName + "\"\r\n";
    body += "Content-Type: application/octet-stream\r\n\r\n";
    body += bytes;
    body += "\r\n--";
    body += kMultipartBoundary;
    body += "--\r\n";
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
        session = std::make_unique<Poco::Net::HTTPSClientSession>(target.getHost(), target.getPort(), tlsContext_);
    } else {
        session = std::make_unique<PlainSession>(target.getHost(), target.getPort());
    }
    session->setTimeout(Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(timeout_.count()) * 1000));
    session->setKeepAlive(false);

    Poco::Net::HTTPRequest httpRequest(method, requestTarget, Poco::Net::HTTPMessage::HTTP_1_1);
    httpRequest.set("User-Agent", userAgent_);
    if (!token_.empty()) httpRequest.set("Authorization", "Bearer " + token_);
    if (body != nullptr) {
        if (!contentType.empty()) httpRequest.setContentType(contentType);
        httpRequest.setContentLength(static_cast<std::streamsize>(body->size()));
        std::ostream& out = session->sendRequest(httpRequest);
        out.write(body->data(), static_cast<std::streamsize>(body->size()));
    } else {
        session->sendRequest(httpRequest);
    }

    Poco::Net::HTTPResponse httpResponse;
    std::istream& in = session->receiveResponse(httpResponse);
    RawResponse response;
    response.status = static_cast<int>(httpResponse.getStatus());
    response.reason = httpResponse.getReason();
    for (const auto& header : httpResponse) response.headers[header.first] = header.second;
    Poco::StreamCopier::copyToString(in, response.body, 8192);
    // A reply cut short of its announced length is a failed exchange, not a smaller file.
    if (httpResponse.hasContentLength() &&
        static_cast<Poco::Int64>(response.body.size()) < httpResponse.getContentLength64()) {
        throw Poco::Net::MessageException("reply body ended after " + std::to_string(response.body.size()) + " of " +
                                          std::to_string(httpResponse.getContentLength64()) + " bytes");
    }
    session->reset();
    return response;
}

}  // namespace quorbal::Engine::REST
