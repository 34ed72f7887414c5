/*
 * Turns a request target into decoded path segments and query parameters, and picks the route
 * group from the segments alone. Since empty segments are dropped, "/api//x/" and "/api/x" give
 * the same segments and the same group.
 */
#include "local_request.h"

#include <Poco/URI.h>

namespace quorbal::Engine::Test {

RequestTarget parseRequestTarget(const std::string& uri) {
    std::string rest = uri.substr(0, uri.find('#'));
    // An absolute-form target carries scheme and authority before the path.
    const size_t scheme = rest.find("://");
    if (scheme != std::string::npos && scheme < rest.find_first_of("/?")) {
        const size_t pathStart = rest.find_first_of("/?", scheme + 3);
        rest = pathStart == std::string::npos ? std::string() : rest.substr(pathStart);
    }

    const size_t queryStart = rest.find('?');
    const std::string rawPath = rest.substr(0, queryStart);

    RequestTarget target;
    // Split before decoding so that an encoded "/" stays inside its segment.
    size_t begin = 0;
    while (begin <= rawPath.size()) {
        size_t end = rawPath.find('/', begin);
        if (end == std::string::npos) end = rawPath.size();
        if (end > begin) {
            std::string segment;
            Poco::URI::decode(rawPath.substr(begin, end - begin), segment);
            target.segments.push_back(std::move(segment));
        }
        begin = end + 1;
    }

    if (queryStart != std::string::npos) {
        Poco::URI query;
        query.setRawQuery(rest.substr(queryStart + 1));
        for (auto& parameter : query.getQueryParameters()) target.query.emplace_back(std::move(parameter));
    }
    return target;
}

RouteGroup routeGroupFor(const std::vector<std::string>& segments) {
    if (segments.size() == 2 && segments[0] == "download") return RouteGroup::Download;
    if (!segments.empty() && segments.size() <= 2 && segments[0] == "ui") return RouteGroup::Ui;
    if (segments.size() < 2 || segments[0] != "api") return RouteGroup::None;
    // Two segments mean Camera whatever the second one is, so "/api/agent" alone is not in the
    // Agent group; the tests below see three or more.
    if (segments.size() == 2) return RouteGroup::Camera;
    if (segments[1] == "agent") return RouteGroup::Agent;
    // Five segments are enough for the longest monitoring route,
    // "/api/monitoring/devices/17/attributes".
    if (segments[1] == "monitoring" && segments.size() <= 5) return RouteGroup::Monitoring;
    return RouteGroup::None;
}

}  // namespace quorbal::Engine::Test
