#pragma once

#include <string>
#include <vector>

namespace Poco::Net {
class MessageHeader;
class HTTPServerResponse;
}  // namespace Poco::Net

// The replies that open camera routes to the named origins of browser-based point-of-sale apps.
namespace quorbal::Engine::Test {

// Every value of a header, in the order received.
std::vector<std::string> headerValues(const Poco::Net::MessageHeader& header, const std::string& name);

// Lets the page of `origin` read the reply. Never "*": each listed origin is named back alone.
void addCorsHeaders(Poco::Net::HTTPServerResponse& response, const std::string& origin);

// 204 to a listed origin's preflight: the methods and the request header the camera routes take.
void sendPreflight(Poco::Net::HTTPServerResponse& response, const std::string& origin);

}  // namespace quorbal::Engine::Test
