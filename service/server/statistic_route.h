#pragma once

#include <mutex>

#include <Poco/JSON/Object.h>

namespace Poco::Data {
class Session;
}

namespace quorbal::Engine::Test {

// The reply of /api/agent/get_statistic for a parsed request body: per-product counters over a date
// range, {"code":-6200,"data":null} without a readable "requestType". Takes the store lock for its query.
// Optional members that cannot be converted, and an unknown request type, throw.
Poco::JSON::Object::Ptr statisticReply(const Poco::JSON::Object& body, std::mutex& storeMutex,
                                       Poco::Data::Session& session);

}  // namespace quorbal::Engine::Test
