#pragma once

#include <string>

#include <Poco/JSON/Object.h>

namespace Poco::Net {
class HTTPServerResponse;
}

// Writers of the local API's replies. None sets a content length: replies end when the connection closes.
namespace quorbal::Engine::Test {

// The envelope {"code":<code>,"data":null}.
Poco::JSON::Object::Ptr codeReply(int code);
// The envelope {"code":<code>,"data":<data>}.
Poco::JSON::Object::Ptr dataReply(int code, const Poco::Dynamic::Var& data);

// Compact JSON; object keys come out in ascending order.
std::string toCompactJson(const Poco::Dynamic::Var& value);
void sendJson(Poco::Net::HTTPServerResponse& response, const Poco::Dynamic::Var& value);
// The plain envelope {"code":<code>,"data":null}.
void sendCode(Poco::Net::HTTPServerResponse& response, int code);
// The envelope with a value under "data".
void sendData(Poco::Net::HTTPServerResponse& response, int code, const Poco::Dynamic::Var& data);
// 404 "Not Found", content type "application/octet-stream", empty body.
void sendNotFound(Poco::Net::HTTPServerResponse& response);

}  // namespace quorbal::Engine::Test
