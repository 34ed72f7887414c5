/*
 * Collects repeated request headers and sets the response headers that let a page of one origin
 * read a reply. The CORS headers must be set before the response is sent; the preflight reply sets
 * them and then sends itself.
 */
#include "page_guard.h"

#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/String.h>

#include "status_reply.h"

namespace quorbal::Engine::Test {

std::vector<std::string> headerValues(const Poco::Net::MessageHeader& header, const std::string& name) {
    std::vector<std::string> values;
    // Poco keeps entries of equal name side by side, so the walk ends at the first other name.
    for (auto entry = header.find(name); entry != header.end() && Poco::icompare(entry->first, name) == 0; ++entry)
        values.push_back(entry->second);
    return values;
}

void addCorsHeaders(Poco::Net::HTTPServerResponse& response, const std::string& origin) {
    response.set("Access-Control-Allow-Origin", origin);
    // A cache must not hand this origin's reply to another page.
    response.set("Vary", "Origin");
}

void sendPreflight(Poco::Net::HTTPServerResponse& response, const std::string& origin) {
    addCorsHeaders(response, origin);
    response.set("Access-Control-Allow-Methods", "GET, POST");
    response.set("Access-Control-Allow-Headers", "Content-Type");
    // In seconds: a browser may reuse this answer for ten minutes.
    response.set("Access-Control-Max-Age", "600");
    sendEmptyStatus(response, Poco::Net::HTTPResponse::HTTP_NO_CONTENT);
}

}  // namespace quorbal::Engine::Test
