#pragma once

#include <Poco/JSON/Object.h>

namespace quorbal::Engine::Test {

class ReadSessions;

// The reply of /api/agent/get_statistic for a parsed request body: per-product counters over a date
// range, {"code":-6200,"data":null} without a readable "requestType". Its query runs on a reader, so a
// year of statistics never holds a recording up. Optional members that cannot be converted, and an
// unknown request type, throw.
Poco::JSON::Object::Ptr statisticReply(const Poco::JSON::Object& body, ReadSessions& readers);

}  // namespace quorbal::Engine::Test
