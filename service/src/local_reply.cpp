/*
 * Builds the code and data envelope and writes it to the HTTP response. The code-only functions
 * pass an empty value to their counterparts with data, and sendData ends in sendJson, so the JSON
 * replies share one serialiser.
 */
#include "local_reply.h"

#include <sstream>

#include <Poco/JSON/Stringifier.h>
#include <Poco/Net/HTTPServerResponse.h>

namespace quorbal::Engine::Test {

std::string toCompactJson(const Poco::Dynamic::Var& value) {
    std::ostringstream text;
    Poco::JSON::Stringifier::stringify(value, text, 0, -1);
    return text.str();
}

void sendJson(Poco::Net::HTTPServerResponse& response, const Poco::Dynamic::Var& value) {
    // Serialised before send(), so a value that cannot be written throws while no header has gone
    // out.
    const std::string body = toCompactJson(value);
    response.setContentType("application/json");
    response.send() << body;
}

void sendCode(Poco::Net::HTTPServerResponse& response, int code) {
    // Poco writes an empty Var as null, which keeps "data" present in the envelope.
    sendData(response, code, Poco::Dynamic::Var());
}

void sendData(Poco::Net::HTTPServerResponse& response, int code, const Poco::Dynamic::Var& data) {
    sendJson(response, dataReply(code, data));
}

Poco::JSON::Object::Ptr codeReply(int code) {
    return dataReply(code, Poco::Dynamic::Var());
}

Poco::JSON::Object::Ptr dataReply(int code, const Poco::Dynamic::Var& data) {
    Poco::JSON::Object::Ptr envelope = new Poco::JSON::Object();
    envelope->set("code", code);
    envelope->set("data", data);
    return envelope;
}

void sendNotFound(Poco::Net::HTTPServerResponse& response) {
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND, "Not Found");
    response.setContentType("application/octet-stream");
    response.send();
}

}  // namespace quorbal::Engine::Test
