#pragma once

#include <string>
#include <vector>

namespace quorbal::Testing {

// Today's daily log file in the given folder (the process's log folder when empty).
std::string todayLogPath(const std::string& folder = {});
// The messages of today's log, without the time, logger and level prefix.
std::vector<std::string> logMessages(const std::string& folder = {});
bool logContains(const std::string& message, const std::string& folder = {});
// How many log lines carry exactly this message.
size_t logCount(const std::string& message, const std::string& folder = {});

}  // namespace quorbal::Testing
