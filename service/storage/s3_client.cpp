/*
 * Uploads and downloads S3 objects over HTTP or HTTPS with signed requests and a limited number of
 * attempts. `putObject` and `getObject` describe the transfer and hand it to `send`, which signs
 * each attempt anew, runs it through `exchange` on a fresh connection and decides from the status
 * or the exception whether to try again. A failed exchange comes back as an error in the outcome,
 * while an unusable endpoint makes the constructor throw. The body of a successful download goes
 * straight into the caller's vector and that of an error into the reply's text, each under its own
 * size limit.
 */
#include "s3_client.h"

#include <cstdlib>
#include <istream>
#include <stdexcept>
#include <thread>

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/URI.h>

#include "bounded_read.h"
#include "credential_transport.h"
#include "platform.h"
#include "s3_error_reply.h"

namespace quorbal::Engine::Sync {
namespace {

// `putObject` and `getObject` fill this by position, so a change in the order of the fields must
// be made there too.
struct Reply {
    int status = 0;
    std::string body;           // the body of a reply that is not a success
    std::vector<char>* object;  // where the body of a success goes; nullptr: nowhere
    std::string retryAfter;     // the Retry-After header of the reply, empty without one
};

// An error reply is a short XML document; more than this is not one.
constexpr std::size_t kMaxErrorReplyBytes = 1024 * 1024;

// The body of a PUT: a window of a seekable stream that each attempt sends again.
struct Body {
    // Borrowed from the caller of `putObject`; `start` and `length` are measured once and hold for
    // each attempt.
    std::istream* stream = nullptr;
    std::istream::pos_type start;
    std::streamsize length = 0;
};

// Doubles from 50 ms: retries 1, 2 and 3 wait 50, 100 and 200 ms. `retry` counts from 1, as 0
// would shift by a negative amount.
void defaultBackoff(int retry) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50) * (1 << (retry - 1)));
}

void sendBody(Poco::Net::HTTPClientSession& session, std::ostream& out, const Body& body,
              const Utils::ExchangeDeadline& deadline) {
    std::vector<char> buffer(64 * 1024);
    std::streamsize left = body.length;
    while (left > 0) {
        // A body of 150000 bytes goes out as 65536, 65536 and 18928.
        const std::streamsize chunk = std::min<std::streamsize>(left, static_cast<std::streamsize>(buffer.size()));
        session.socket().setSendTimeout(deadline.slice());
        body.stream->read(buffer.data(), chunk);
        // Content-Length has already promised the full size, so a stream that yields less cannot
        // complete the request; throwing abandons the connection.
        if (body.stream->gcount() != chunk) throw Poco::IOException("the request body ended early");
        out.write(buffer.data(), chunk);
        if (!out) throw Poco::IOException("the connection failed while sending the request body");
        left -= chunk;
    }
}

}  // namespace

std::string s3RegionFromEnvironment() {
    // The first variable with a value wins, and one set to an empty string counts as not set.
    for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return "us-east-1";
}

struct S3Client::Impl {
    S3Signer signer;
    S3ClientOptions options;
    bool https = true;
    std::string host;
    std::uint16_t port = 443;
    std::string hostHeader;
    std::string basePath;
    Poco::Net::Context::Ptr tls;

    // `signer` is declared before `options` and so is initialised first, while `opts.clock` is
    // still intact; swapping the two members would have it read from a moved-from object.
    Impl(S3Credentials credentials, std::string region, S3ClientOptions opts)
        : signer(std::move(credentials), std::move(region), opts.clock), options(std::move(opts)) {}

    std::unique_ptr<Poco::Net::HTTPClientSession> openSession() const {
        std::unique_ptr<Poco::Net::HTTPClientSession> session;
        if (https) {
            session = std::make_unique<Poco::Net::HTTPSClientSession>(host, port, tls);
        } else {
            session = std::make_unique<Poco::Net::HTTPClientSession>(host, port);
        }
        // Poco::Timespan takes microseconds, hence the factor: a count of 5000 becomes 5000000,
        // which is five seconds.
        const Poco::Timespan connect(options.connectTimeout.count() * 1000);
        const Poco::Timespan io(options.requestTimeout.count() * 1000);
        session->setTimeout(connect, io, io);
        session->setKeepAlive(false);
        return session;
    }

    // One exchange; network failures and cut-off replies throw.
    void exchange(const std::string& method, const std::string& path, const S3HeaderList& headers,
                  const Body* body, Reply& reply) const {
        const Utils::ExchangeDeadline deadline(options.deadline, options.requestTimeout);
        auto session = openSession();
        Poco::Net::HTTPRequest request(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
        for (const auto& [name, value] : headers) request.set(name, value);
        if (body != nullptr) request.setContentLength(body->length);
        std::ostream& out = session->sendRequest(request);
        if (body != nullptr) sendBody(*session, out, *body, deadline);

        Poco::Net::HTTPResponse response;
        session->socket().setReceiveTimeout(deadline.slice());
        std::istream& in = session->receiveResponse(response);
        reply.status = static_cast<int>(response.getStatus());
        reply.retryAfter = response.get("Retry-After", "");
        // One `Reply` serves all attempts, so what an earlier one left in the text, or below in
        // the object, must go before new bytes are appended.
        reply.body.clear();
        const bool success = reply.status >= 200 && reply.status < 300;
        std::vector<char>* object = success ? reply.object : nullptr;
        if (object != nullptr) object->clear();
        const std::size_t limit = success ? options.maxObjectBytes : kMaxErrorReplyBytes;
        // An announced length over the limit is refused before any of the body is read; a reply
        // without one has only the limit given to the bounded read.
        if (response.hasContentLength() && response.getContentLength64() > static_cast<Poco::Int64>(limit)) {
            throw Utils::ReplyTooLarge(limit);
        }
        // Reserved from the announced length, so that a large object is not copied while it grows.
        if (object != nullptr && response.hasContentLength()) {
            object->reserve(static_cast<std::size_t>(response.getContentLength64()));
        }
        std::uint64_t received = 0;
        // A reply to HEAD may announce a length but carries no body, so both the reading and the
        // length check pass it over.
        if (method != Poco::Net::HTTPRequest::HTTP_HEAD) {
            received = Utils::readBounded(
                in, limit, deadline, [&session](Poco::Timespan slice) { session->socket().setReceiveTimeout(slice); },
                [&](const char* data, std::size_t size) {
                    if (object != nullptr) {
                        object->insert(object->end(), data, data + size);
                    } else {
                        reply.body.append(data, size);
                    }
                });
        }
        // A connection closed early can look like a normal end of the stream. Comparing the counts
        // turns 900 of 1000 bytes into an exception, which `send` retries, instead of a short
        // object reported as a success. A reply without a length is not checked here.
        if (response.hasContentLength() && method != Poco::Net::HTTPRequest::HTTP_HEAD &&
            static_cast<Poco::Int64>(received) != response.getContentLength64()) {
            throw Poco::IOException("the reply ended after " + std::to_string(received) + " of " +
                                    std::to_string(response.getContentLength64()) + " bytes");
        }
    }

    // Signs and sends with the retry policy; on success `reply` holds the last reply.
    bool send(const std::string& method, const std::string& path, S3HeaderList baseHeaders, const Body* body,
              Reply& reply, S3Error& error) const {
        // A setting of 0 or less still makes one attempt.
        const int attempts = std::max(1, options.maxAttempts);
        for (int attempt = 1;; ++attempt) {
            if (attempt > 1) {
                // The pause comes before an attempt and gets the number of the retry: with three
                // attempts it is called with 1 and 2, and not after the last failure.
                if (options.backoff) {
                    options.backoff(attempt - 1);
                } else {
                    defaultBackoff(attempt - 1);
                }
            }
            bool retryable = false;
            try {
                if (body != nullptr) {
                    // The previous attempt moved the stream and may have left it in a failed
                    // state, in which seekg would do nothing, so the flags are cleared first.
                    body->stream->clear();
                    body->stream->seekg(body->start);
                    if (!*body->stream) {
                        error = {"BodyReadError", "the request body cannot be read again", 0, {}};
                        return false;
                    }
                }
                // A fresh copy each time, because the signature covers the time of signing and
                // must not be carried into a later attempt.
                S3HeaderList headers = baseHeaders;
                signer.sign(method, path, {}, headers);
                exchange(method, path, headers, body, reply);
                if (reply.status >= 200 && reply.status < 300) return true;
                error = s3ErrorOfReply(reply.status, reply.body);
                error.retryAfter = reply.retryAfter;
                // A server error may pass, while a 403 or 404 would come back the same. Redirects
                // are not followed: a 301 ends here as an error without a retry.
                retryable = reply.status >= 500;
            } catch (const Poco::Exception& e) {
                error = {"NetworkError", e.displayText(), 0, {}};
                // An upload may have arrived although its reply was lost; sending it again is
                // acceptable, as it puts the same bytes under the same key.
                retryable = true;
            } catch (const Utils::ReplyTooLarge& e) {
                // The same object would be as large the next time.
                error = {"ObjectTooLarge", e.what(), 0, {}};
                return false;
            } catch (const std::exception& e) {
                error = {"NetworkError", e.what(), 0, {}};
                retryable = true;
            }
            // Each attempt overwrites `error`, so the caller sees the failure of the last one.
            if (!retryable || attempt >= attempts) return false;
        }
    }
};

S3Client::S3Client(S3Credentials credentials, const std::string& endpoint, S3ClientOptions options) {
    // Settled before `options` is moved into the Impl on the next line.
    std::string region = options.region.empty() ? s3RegionFromEnvironment() : options.region;
    impl_ = std::make_unique<Impl>(std::move(credentials), std::move(region), std::move(options));

    // An address without a scheme is taken as HTTPS. The prefix must be added before parsing, or
    // in an address like host:9000 the part before the colon would be read as the scheme.
    const Poco::URI uri(endpoint.find("://") == std::string::npos ? "https://" + endpoint : endpoint);
    if (uri.getScheme() != "https" && uri.getScheme() != "http")
        throw std::invalid_argument("unsupported storage scheme: " + uri.getScheme());
    if (uri.getHost().empty()) throw std::invalid_argument("storage address without a host: " + endpoint);
    impl_->https = uri.getScheme() == "https";
    impl_->host = uri.getHost();
    // Checked during construction, so that a refused address stops the client before anything is
    // signed or sent.
    if (!Utils::credentialsMayTravel(uri.getScheme(), impl_->host, impl_->options.plainHttpCredentials))
        throw std::invalid_argument(std::string(Utils::kCredentialsWithheld) + ": " + endpoint);
    impl_->port = uri.getPort();
    // An IPv6 address needs brackets to set its colons apart from the port: ::1 on port 9000
    // becomes [::1]:9000. The default port of the scheme is left out.
    impl_->hostHeader = impl_->host.find(':') == std::string::npos ? impl_->host : "[" + impl_->host + "]";
    if (impl_->port != (impl_->https ? 443 : 80)) impl_->hostHeader += ":" + std::to_string(impl_->port);
    // The object path is appended directly to this prefix, so trailing slashes go: "/store/"
    // becomes "/store", and "/" becomes empty.
    std::string base = uri.getPath();
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Poco returns the path decoded, so it is encoded again for use in the request and its
    // signature.
    impl_->basePath = s3UriEncode(base, true);

    if (impl_->https) {
        // Poco counts these calls, and the destructor makes the matching one.
        Poco::Net::initializeSSL();
        // A context given in the options is used as it is; the settings below apply only to the
        // default one.
        impl_->tls = impl_->options.tlsContext;
        if (impl_->tls.isNull()) {
            Poco::Net::Context::Params params;
            // Strict: the relaxed mode skips the host name check for loopback and local addresses.
            params.verificationMode = Poco::Net::Context::VERIFY_STRICT;
            params.loadDefaultCAs = true;  // the system CA store
            params.cipherList = Platform::kTlsCipherList;
            impl_->tls = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
            Platform::trustSystemAuthorities(impl_->tls->sslContext());
        }
    }
}

S3Client::~S3Client() {
    if (impl_->https) {
        // The client lets go of its context before it gives up its share of the SSL library.
        impl_->tls.reset();
        Poco::Net::uninitializeSSL();
    }
}

// Sends from the stream's current position to its end: at position 100 of 1000 bytes, 900 are
// uploaded. The stream must be seekable, since its length is measured first and a retry reads it
// again.
S3PutOutcome S3Client::putObject(const std::string& bucket, const std::string& key, std::istream& body,
                                 const std::string& contentType) {
    S3PutOutcome outcome;
    Body window;
    window.stream = &body;
    window.start = body.tellg();
    if (window.start != std::istream::pos_type(-1) && body.seekg(0, std::ios::end)) {
        // Measuring leaves the stream at its end; `send` seeks back to `start` before each
        // attempt, the first included.
        window.length = static_cast<std::streamsize>(body.tellg() - window.start);
    }
    if (window.start == std::istream::pos_type(-1) || !body || window.length < 0) {
        outcome.error = {"BodyReadError", "the request body is not a seekable stream", 0, {}};
        return outcome;
    }
    S3HeaderList headers{{"Host", impl_->hostHeader}, {"Content-Type", contentType}};
    Reply reply{0, {}, nullptr, {}};
    outcome.ok = impl_->send(Poco::Net::HTTPRequest::HTTP_PUT, impl_->basePath + s3ObjectPath(bucket, key),
                             std::move(headers), &window, reply, outcome.error);
    return outcome;
}

// Holds the whole object in memory, so `maxObjectBytes` bounds what one call can take.
S3GetOutcome S3Client::getObject(const std::string& bucket, const std::string& key) {
    S3GetOutcome outcome;
    S3HeaderList headers{{"Host", impl_->hostHeader}};
    Reply reply{0, {}, &outcome.bytes, {}};
    outcome.ok = impl_->send(Poco::Net::HTTPRequest::HTTP_GET, impl_->basePath + s3ObjectPath(bucket, key),
                             std::move(headers), nullptr, reply, outcome.error);
    // Leaves no partial object after a failure, and swapping also frees the memory, which clear()
    // would keep.
    if (!outcome.ok) std::vector<char>().swap(outcome.bytes);
    return outcome;
}

}  // namespace quorbal::Engine::Sync
