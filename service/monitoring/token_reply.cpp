/*
 * Copies the members of a token reply into the caller's TokenState, one after another.
 */
#include "token_reply.h"

#include "strict_json.h"

namespace quorbal::Engine::Sync {

void readTokenReply(std::string_view body, TokenState& token) {
    namespace Json = Driver::StrictJson;
    // The whole body is parsed before the first assignment, so a body that doesn't parse leaves
    // the token untouched.
    const boost::json::object reply = Json::parseObject(body);
    token.access_token = Json::readText(reply, "access_token");
    token.expires_in = Json::readInt64(reply, "expires_in");
    token.refresh_expires_in = Json::readInt64(reply, "refresh_expires_in");
    token.refresh_token = Json::readText(reply, "refresh_token");
    token.scope = Json::readText(reply, "scope");
    token.session_state = Json::readText(reply, "session_state");
    token.token_type = Json::readText(reply, "token_type");
}

}  // namespace quorbal::Engine::Sync
