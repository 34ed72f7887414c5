#pragma once

#include <string>

namespace Poco::Net {
class HTTPServerResponse;
}

// Replies of the front door that carry a status and nothing else.
namespace quorbal::Engine::Test {

// 404 "Not Found", content type "application/octet-stream", empty body.
void sendNotFound(Poco::Net::HTTPServerResponse& response);
// The status with its standard reason (or the one given), content type "application/octet-stream",
// empty body; the connection closes after it.
void sendEmptyStatus(Poco::Net::HTTPServerResponse& response, int status, const std::string& reason = {});

}  // namespace quorbal::Engine::Test
