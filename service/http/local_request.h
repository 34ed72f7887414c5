#pragma once

#include <string>
#include <vector>

#include "query_params.h"
#include "request_body.h"
#include "request_origin_policy.h"

namespace Poco::Net {
class HTTPServerRequest;
}

namespace quorbal::Engine::Test {

// The request target split the way the local routes see it.
struct RequestTarget {
    std::vector<std::string> segments;  // percent-decoded, empty ones dropped
    REST::QueryParams query;
};

// Throws Poco::SyntaxException on a malformed percent escape.
RequestTarget parseRequestTarget(const std::string& uri);

// One local request; its body is read only when and as far as the route needs it.
struct LocalRequest {
    Poco::Net::HTTPServerRequest& http;
    std::string method;
    RequestTarget target;
    RequestBody& body;
    // Which kind of page sent it, by its Origin; for a listed origin, that origin as sent.
    OriginVerdict page = OriginVerdict::None;
    std::string origin;

    const std::vector<std::string>& segments() const { return target.segments; }
};

}  // namespace quorbal::Engine::Test
