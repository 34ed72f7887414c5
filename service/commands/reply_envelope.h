#pragma once

#include <string>

#include <Poco/JSON/Object.h>

// The local API's reply envelope, shared by the routes and the tasks that run camera commands.
namespace quorbal::Engine::Test {

// The envelope {"code":<code>,"data":null}.
Poco::JSON::Object::Ptr codeReply(int code);
// The envelope {"code":<code>,"data":<data>}.
Poco::JSON::Object::Ptr dataReply(int code, const Poco::Dynamic::Var& data);

// Compact JSON; object keys come out in ascending order.
std::string toCompactJson(const Poco::Dynamic::Var& value);

}  // namespace quorbal::Engine::Test
