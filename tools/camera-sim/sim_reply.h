#pragma once

#include <string>

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>

namespace quorbal::CameraSim {

// One HTTP reply of the camera.
struct SimReply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
};

// {"code": code, "msg": text of the code, "data": data (null when empty)}
SimReply envelopeReply(int code, const Poco::Dynamic::Var& data = Poco::Dynamic::Var());
// The status commands' shape: "code" and "msg" beside the members, no "data".
SimReply flatReply(const Poco::JSON::Object& members);
// An HTTP error without an envelope (faults, unknown files).
SimReply httpReply(int status);

}  // namespace quorbal::CameraSim
