/*
 * Splits a request target into decoded path segments and query parameters. The fragment is cut off
 * first, then any scheme and authority, and what is left is divided at its first question mark.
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
    // /a//b%2Fc yields the segments a and b/c; a trailing slash adds none.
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

}  // namespace quorbal::Engine::Test
