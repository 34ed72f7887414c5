/*
 * Writes JSON replies, with the code-only and data forms both ending in sendJson.
 */
#include "local_reply.h"

#include <Poco/Net/HTTPServerResponse.h>

namespace quorbal::Engine::Test {

void sendJson(Poco::Net::HTTPServerResponse& response, const Poco::Dynamic::Var& value) {
    // Serialized before send(), so a failure here leaves the response unstarted.
    const std::string body = toCompactJson(value);
    response.setContentType("application/json");
    response.send() << body;
}

void sendCode(Poco::Net::HTTPServerResponse& response, int code) {
    sendData(response, code, Poco::Dynamic::Var());
}

void sendData(Poco::Net::HTTPServerResponse& response, int code, const Poco::Dynamic::Var& data) {
    sendJson(response, dataReply(code, data));
}

}  // namespace quorbal::Engine::Test
