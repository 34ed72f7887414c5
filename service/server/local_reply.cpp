/*
 * Writes the local API's replies: sendCode goes through sendData and sendJson, so both share one
 * envelope, while the other two writers send a header with no body. Status and headers are set
 * before send(), which writes them out.
 */
#include "local_reply.h"

#include <Poco/Net/HTTPServerResponse.h>

namespace quorbal::Engine::Test {

void sendJson(Poco::Net::HTTPServerResponse& response, const Poco::Dynamic::Var& value) {
    // Serialised before send(), so that a failure here leaves the response unsent.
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

void sendNotFound(Poco::Net::HTTPServerResponse& response) {
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND, "Not Found");
    response.setContentType("application/octet-stream");
    response.send();
}

void sendEmptyStatus(Poco::Net::HTTPServerResponse& response, int status, const std::string& reason) {
    const auto code = static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status);
    response.setStatusAndReason(code, reason.empty() ? Poco::Net::HTTPResponse::getReasonForStatus(code) : reason);
    response.setContentType("application/octet-stream");
    // Has to precede send(), which writes the Connection header.
    response.setKeepAlive(false);
    response.send();
}

}  // namespace quorbal::Engine::Test
