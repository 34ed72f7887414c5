#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>

// The tail of today's log for the technician's page: GET /api/agent/log.
namespace quorbal::Engine::Test {

struct LogLine {
    std::string time;   // "2026-12-29 20:19:54.123", local time
    std::string level;  // "info", "warning", "error", ...
    std::string text;   // the message; the lines of a message that spans several are joined with \n
};

// The log levels from the least to the most severe, as the log writes them.
const std::vector<std::string>& logLevels();

// The last `count` lines of `text` (a log file's content) at `minLevel` or above (empty: every level),
// oldest first. A line that does not start like a log line continues the one before it.
std::vector<LogLine> lastLogLines(const std::string& text, std::size_t count, const std::string& minLevel);

// The end of the file at `path`, at most `maxBytes` of it, starting at a line's beginning; empty when
// the file cannot be read.
std::string readLogTail(const std::string& path, std::size_t maxBytes);

// "sightra_<today>.log": the daily file the log writes now.
std::string todaysLogFileName();

// {"file": name, "level": the filter, "lines": [{"time", "level", "text"}...]}
Poco::JSON::Object::Ptr logData(const std::string& fileName, const std::string& minLevel,
                                const std::vector<LogLine>& lines);

}  // namespace quorbal::Engine::Test
