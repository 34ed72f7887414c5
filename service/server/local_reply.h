#pragma once

#include <string>

#include <Poco/JSON/Object.h>

#include "reply_envelope.h"
#include "status_reply.h"

namespace Poco::Net {
class HTTPServerResponse;
}

// Writers of the local API's JSON replies; the front door's empty ones come with them. None sets a
// content length: replies end when the connection closes.
namespace quorbal::Engine::Test {

void sendJson(Poco::Net::HTTPServerResponse& response, const Poco::Dynamic::Var& value);
// The plain envelope {"code":<code>,"data":null}.
void sendCode(Poco::Net::HTTPServerResponse& response, int code);
// The envelope with a value under "data".
void sendData(Poco::Net::HTTPServerResponse& response, int code, const Poco::Dynamic::Var& data);

}  // namespace quorbal::Engine::Test
