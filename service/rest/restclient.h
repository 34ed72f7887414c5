#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include <Poco/AutoPtr.h>
#include <Poco/URI.h>
#include <boost/json/fwd.hpp>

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
    std::string body;
};

// HTTP/1.1 client bound to one base address. Every call opens its own connection, sends one
// request and reads the whole reply; failures of the exchange are thrown, never retried.
class RestClient {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{60000};
    static constexpr const char* kMultipartBoundary = "----QuorbalBoundary7d91d0a123456";

    // A port argument from 1 to 65535 overrides the URL's port. Throws std::invalid_argument.
    // `timeout` bounds connecting, sending and receiving alike.
    RestClient(const std::string& baseUrl, int port, std::chrono::milliseconds timeout = kDefaultTimeout);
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
    RawResponse request(const std::string& method, const std::string& pathWithQuery, const std::string* body,
                        const std::string& contentType) const;

    Poco::URI baseUri_;
    std::string token_;
    std::string userAgent_ = "Sightra-RESTClient";
    Poco::AutoPtr<Poco::Net::Context> tlsContext_;
    std::chrono::milliseconds timeout_;
};

}  // namespace quorbal::Engine::REST
