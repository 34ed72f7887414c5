#pragma once

#include <string>

namespace Poco::Net {
class HTTPServerResponse;
}

// What a browser gets at the page's addresses when it gets no page: a redirect, or a short HTML page
// saying why, instead of an empty reply a browser shows as a broken download.
namespace quorbal::Engine::Test {

constexpr char kUiHome[] = "/ui/";

// Whether the request target's path is "/", "/ui" or under "/ui/": addresses a browser is sent to.
bool isPageAddress(const std::string& uri);
// Whether the path is "/" or "/ui" exactly: the page lives at kUiHome, its files beside it.
bool redirectsToUi(const std::string& uri);

// 302 to kUiHome, with a line of HTML for a client that does not follow it.
void sendUiRedirect(Poco::Net::HTTPServerResponse& response);
// The status and a short page: `title` as its heading, `explanation` below. Both are fixed texts of
// this agent, never anything the request carried. The connection closes after it.
void sendRefusalPage(Poco::Net::HTTPServerResponse& response, int status, const std::string& title,
                     const std::string& explanation);

}  // namespace quorbal::Engine::Test
