/*
 * Answers a request for recent log entries. The handler validates the level filter, flushes the
 * logger, reads the end of the current day's file and has its lines regrouped into entries, of
 * which the newest matching ones are returned. The list of levels serves three purposes: it
 * validates the filter, helps to recognize where an entry starts, and gives the order of severity
 * through its positions.
 */
#include "log_route.h"

#include <algorithm>
#include <ctime>
#include <deque>
#include <fstream>

#include <Poco/JSON/Array.h>
#include <Poco/Net/HTTPServerResponse.h>

#include "local_reply.h"
#include "log_holder.h"
#include "server.h"

namespace quorbal::Engine::Test {
namespace {

// Counts entries that passed the filter, not physical lines: a message spread over ten lines takes
// one of the 200.
constexpr std::size_t kShownLines = 200;
// Enough for 200 lines of any level on a busy day, without reading a whole day's file.
constexpr std::size_t kTailBytes = 4 * 1024 * 1024;

// "[time] [logger] [level] text": the library's default line.
bool parseLine(const std::string& line, LogLine& parsed) {
    // The separators are searched from left to right, each search starting after the previous
    // match. In "[T] [app] [info] ready" the first "] [" ends the time, the second ends the
    // logger's name and the next "]" ends the level, so brackets inside the message do no harm.
    if (line.size() < 2 || line[0] != '[') return false;
    const auto timeEnd = line.find("] [");
    if (timeEnd == std::string::npos) return false;
    const auto nameEnd = line.find("] [", timeEnd + 3);
    if (nameEnd == std::string::npos) return false;
    const auto levelEnd = line.find(']', nameEnd + 3);
    if (levelEnd == std::string::npos) return false;
    parsed.time = line.substr(1, timeEnd - 1);
    parsed.level = line.substr(nameEnd + 3, levelEnd - nameEnd - 3);
    // Skips the bracket and the space after it. A line that ends right at the bracket gives an
    // empty text.
    parsed.text = levelEnd + 2 <= line.size() ? line.substr(std::min(levelEnd + 2, line.size())) : std::string();
    // An unknown level makes the line a continuation, even if its brackets fit the pattern.
    return std::find(logLevels().begin(), logLevels().end(), parsed.level) != logLevels().end();
}

std::size_t rankOf(const std::string& level) {
    // The position is the rank: "info" gives 2 and "error" 4. An unknown level gets 6, above every
    // real one, so as a filter it would match nothing.
    const auto found = std::find(logLevels().begin(), logLevels().end(), level);
    return static_cast<std::size_t>(found - logLevels().begin());
}

}  // namespace

const std::vector<std::string>& logLevels() {
    static const std::vector<std::string> kLevels = {"trace", "debug", "info", "warning", "error", "critical"};
    return kLevels;
}

std::vector<LogLine> lastLogLines(const std::string& text, std::size_t count, const std::string& minLevel) {
    const std::size_t wanted = minLevel.empty() ? 0 : rankOf(minLevel);
    std::deque<LogLine> kept;
    LogLine current;
    bool open = false;
    // An entry is judged only once it is complete, so the continuation lines of a filtered entry
    // disappear with it. Dropping from the front keeps at most count entries in memory, still
    // oldest first.
    const auto close = [&] {
        if (open && rankOf(current.level) >= wanted) {
            kept.push_back(std::move(current));
            if (kept.size() > count) kept.pop_front();
        }
        open = false;
    };
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        start = end + 1;
        LogLine parsed;
        if (parseLine(line, parsed)) {
            close();
            current = std::move(parsed);
            open = true;
        } else if (open) {
            // Continuations are added only to an open entry; those that come before the first
            // recognizable line are skipped.
            current.text += "\n" + line;
        }
    }
    // No further line follows the last entry to close it, so it is closed here.
    close();
    return {kept.begin(), kept.end()};
}

std::string readLogTail(const std::string& path, std::size_t maxBytes) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::streamoff size = in.tellg();
    // For a 5 MiB file and a 4 MiB limit, reading starts at 1 MiB; a smaller file is read from 0.
    const std::streamoff from = size > static_cast<std::streamoff>(maxBytes) ? size - static_cast<std::streamoff>(maxBytes) : 0;
    in.seekg(from);
    std::string text(static_cast<std::size_t>(size - from), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Cuts the buffer to what was really read, so a short read leaves no trailing zero characters
    // in the text.
    text.resize(static_cast<std::size_t>(in.gcount()));
    // A cut line at the start would read as the continuation of nothing.
    if (from > 0) {
        const auto firstEnd = text.find('\n');
        text.erase(0, firstEnd == std::string::npos ? text.size() : firstEnd + 1);
    }
    return text;
}

std::string todaysLogFileName() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
#ifdef _WIN32
    localtime_s(&parts, &now);
#else
    localtime_r(&now, &parts);
#endif
    char date[16];
    std::strftime(date, sizeof(date), "%Y-%m-%d", &parts);
    return std::string("sightra_") + date + ".log";
}

Poco::JSON::Object::Ptr logData(const std::string& fileName, const std::string& minLevel,
                                const std::vector<LogLine>& lines) {
    Poco::JSON::Array::Ptr entries = new Poco::JSON::Array();
    for (const auto& line : lines) {
        Poco::JSON::Object::Ptr entry = new Poco::JSON::Object();
        entry->set("time", line.time);
        entry->set("level", line.level);
        entry->set("text", line.text);
        entries->add(entry);
    }
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object();
    data->set("file", fileName);
    data->set("level", minLevel.empty() ? Poco::Dynamic::Var() : Poco::Dynamic::Var(minLevel));
    data->set("lines", entries);
    return data;
}

void Server::agentLog(const LocalRequest& request, Poco::Net::HTTPServerResponse& response) {
    constexpr int kBadRequest = -6200;
    std::string level;
    for (const auto& [name, value] : request.target.query)
        if (name == "level") level = value;
    // An empty level passes as no filter. If the query repeats the parameter, the last value
    // counts.
    if (!level.empty() && std::find(logLevels().begin(), logLevels().end(), level) == logLevels().end()) {
        sendCode(response, kBadRequest);
        return;
    }
    auto logger = LogHolder::instance().logger();
    // Pushes buffered entries to the file first; otherwise the newest ones could be missing from
    // the text read below.
    logger->flush();
    const std::string file = todaysLogFileName();
    const std::string text = readLogTail(LogHolder::instance().logFolder() + "/" + file, kTailBytes);
    sendData(response, 0, logData(file, level, lastLogLines(text, kShownLines, level)));
}

}  // namespace quorbal::Engine::Test
