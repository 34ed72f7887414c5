#pragma once

#include <string>

#include <Poco/JSON/Object.h>

#include "reply_envelope.h"

namespace Poco::Net {
class HTTPServerResponse;
}

// Writers of the local API's replies. None sets a content length: replies end when the connection closes.
namespace quorbal::Engine::Test {

void sendJson(Poco::Net::HTTPServerResponse& response, const Poco::Dynamic::Var& value);
// The plain envelope {"code":<code>,"data":null}.
void sendCode(Poco::Net::HTTPServerResponse& response, int code);
// The envelope with a value under "data".
void sendData(Poco::Net::HTTPServerResponse& response, int code, const Poco::Dynamic::Var& data);
// 404 "Not Found", content type "application/octet-stream", empty body.
void sendNotFound(Poco::Net::HTTPServerResponse& response);
// The status with its standard reason (or the one given), content type "application/octet-stream",
// empty body; the connection closes after it.
void sendEmptyStatus(Poco::Net::HTTPServerResponse& response, int status, const std::string& reason = {});

}  // namespace quorbal::Engine::Test
