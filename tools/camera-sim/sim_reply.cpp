/*
 * Builds the camera's replies as SimReply values: two JSON shapes with HTTP status 200, and a
 * plain text one for HTTP errors.
 */
#include "sim_reply.h"

#include <sstream>

#include <Poco/Net/HTTPResponse.h>

#include "camera_codes.h"

namespace quorbal::CameraSim {
namespace {

std::string compact(const Poco::JSON::Object& object) {
    std::ostringstream text;
    object.stringify(text);
    return text.str();
}

}  // namespace

// A camera failure still travels as HTTP 200; the caller has to look at "code".
SimReply envelopeReply(int code, const Poco::Dynamic::Var& data) {
    Poco::JSON::Object envelope;
    envelope.set("code", code);
    envelope.set("msg", codeText(code));
    envelope.set("data", data);
    return SimReply{200, "application/json", compact(envelope)};
}

SimReply flatReply(const Poco::JSON::Object& members) {
    // Works on a copy, so the caller's object is unchanged. "code" is overwritten with kOk, but a
    // "msg" among the members is kept.
    Poco::JSON::Object reply(members);
    reply.set("code", kOk);
    if (!reply.has("msg")) reply.set("msg", codeText(kOk));
    return SimReply{200, "application/json", compact(reply)};
}

SimReply httpReply(int status) {
    const auto reason = Poco::Net::HTTPResponse::getReasonForStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
    // For 404 the body reads "404 Not Found" and a newline.
    return SimReply{status, "text/plain", std::to_string(status) + " " + reason + "\n"};
}

}  // namespace quorbal::CameraSim
