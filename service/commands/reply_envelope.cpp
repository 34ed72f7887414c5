#include "reply_envelope.h"

#include "compact_json.h"

namespace quorbal::Engine::Test {

std::string toCompactJson(const Poco::Dynamic::Var& value) {
    std::string text;
    text.reserve(512);
    appendCompactJson(text, value);
    return text;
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

}  // namespace quorbal::Engine::Test
