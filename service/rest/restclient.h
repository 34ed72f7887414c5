#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/URI.h>
#include <boost/json/fwd.hpp>

#include "bounded_read.h"
#include "query_params.h"

namespace Poco::Net {
class Context;
}

namespace quorbal::Engine::REST {

// One complete reply, whatever its status.
struct RawResponse {
    int status = 0;
    std::string reason;
    std::map<std::string, std::string> headers;  // names as sent; a repeated name keeps its last value
    std::string body;             // empty when the body went to a sink
    std::uint64_t bodyBytes = 0;  // size of the body as received, wherever it went
};

// A stretch of a file on disk, sent from there without being held whole in memory.
struct FileRange {
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// How much one exchange may take: the reply body's size, and the time from connecting to the last
// byte of the reply (besides the time-out of each single connect, send or receive).
struct ExchangeBounds {
    static constexpr std::size_t kMiB = 1024 * 1024;

    std::size_t maxReplyBytes = 16 * kMiB;
    std::chrono::milliseconds deadline{120000};
};

using Utils::BodySink;
using Utils::ReplyTooLarge;

// HTTP/1.1 client bound to one base address. Every call opens its own connection, sends one
// request and reads the whole reply; failures of the exchange are thrown, never retried. A call is
// ended early by the CallAbort bound to its thread, if any.
class RestClient {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{60000};
    static constexpr const char* kMultipartBoundary = "----QuorbalBoundary7d91d0a123456";

    // Large uploads and downloads (templates, firmware, pictures) get this long in all.
    static constexpr std::chrono::milliseconds kTransferDeadline{600000};

    // A port argument from 1 to 65535 overrides the URL's port. Throws std::invalid_argument.
    // `timeout` bounds each connect, send and receive; `bounds` every exchange of the request
    // operations below (postMultipart takes kTransferDeadline instead).
    RestClient(const std::string& baseUrl, int port, std::chrono::milliseconds timeout = kDefaultTimeout,
               ExchangeBounds bounds = {});
    ~RestClient();
    RestClient(RestClient&& other) noexcept;
    RestClient& operator=(RestClient&& other) noexcept;
    RestClient(const RestClient&) = delete;
    RestClient& operator=(const RestClient&) = delete;

    // Bearer token for every later request; the empty text drops the Authorization header.
    void setToken(const std::string& token);

    RawResponse get(const std::string& path) const;
    RawResponse get(const std::string& path, const QueryParams& params) const;
    RawResponse del(const std::string& path, const QueryParams& params) const;
    RawResponse patchJson(const std::string& path, const boost::json::value& body, const QueryParams& params) const;
    RawResponse postJson(const std::string& path, const boost::json::value& body) const;
    RawResponse postJson(const std::string& path, const boost::json::value& body, const QueryParams& params) const;
    RawResponse postForm(const std::string& path, const boost::json::object& fields) const;
    RawResponse postMultipart(const std::string& path, const std::string& fieldName, const std::string& fileName,
                              std::string_view bytes) const;
    // The same multipart request with the file's bytes streamed from the disk as they are sent.
    RawResponse postMultipartFile(const std::string& path, const std::string& fieldName, const std::string& fileName,
                                  const FileRange& file) const;

    // As get and postJson, with the reply body handed to `sink` (within `bounds`) instead of being kept.
    RawResponse getInto(const std::string& path, const BodySink& sink, const ExchangeBounds& bounds) const;
    RawResponse postJsonInto(const std::string& path, const boost::json::value& body, const BodySink& sink,
                             const ExchangeBounds& bounds) const;

    // x-www-form-urlencoded text of the object's members, in their order.
    static std::string buildForm(const boost::json::object& fields);
    static std::string multipartBody(const std::string& fieldName, const std::string& fileName, std::string_view bytes);
    // The path with its query replaced by the encoded parameters; unchanged when there are none.
    static std::string buildPathWithQuery(const std::string& path, const QueryParams& params);
    // Request target of `reference` resolved against `basePath` (RFC 3986), escapes kept as given.
    static std::string resolveTarget(const std::string& basePath, const std::string& reference);

    // Scheme, host, effective port and decoded path of the base address.
    const Poco::URI& baseUri() const { return baseUri_; }
    bool hasTlsContext() const { return !tlsContext_.isNull(); }

private:
    struct Outgoing {
        const std::string& method;
        const std::string& pathWithQuery;
        std::vector<std::string_view> body;  // pieces sent in order; no pieces: no body at all
        const std::string& contentType;
        const FileRange* file = nullptr;  // sent from the disk right after the first piece
    };
    RawResponse request(const std::string& method, const std::string& pathWithQuery, const std::string* body,
                        const std::string& contentType) const;
    RawResponse exchange(const Outgoing& outgoing, const BodySink* sink, const ExchangeBounds& bounds) const;

    Poco::URI baseUri_;
    std::string token_;
    std::string userAgent_ = "Sightra-RESTClient";
    Poco::AutoPtr<Poco::Net::Context> tlsContext_;
    std::chrono::milliseconds timeout_;
    ExchangeBounds bounds_;
};

}  // namespace quorbal::Engine::REST
