#pragma once

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/ServerSocket.h>

#include "agent_home.h"
#include "http_exchange.h"

namespace quorbal::Testing {

// The run's size: small in CI, large from the scripts that run the soaks.
inline int sizeFromEnvironment(const char* name, int fallback, int minimum = 1) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' && std::atoi(text) >= minimum ? std::atoi(text) : fallback;
}

// What the soaks share besides: a port for their peers, replies read as objects, and requests to an agent
// that may be down or die during the exchange.
inline std::uint16_t freePort() {
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    return socket.address().port();
}

inline Poco::JSON::Object::Ptr parseObject(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// An empty reply when the agent did not answer.
inline HttpReply tryRequest(const std::string& method, const std::string& target, const std::string& body = {}) {
    try {
        return httpRequest(kAgentPort, method, target, body, body.empty() ? std::string() : "application/json");
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace quorbal::Testing
