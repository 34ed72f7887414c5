#include "log_reader.h"

#include <ctime>
#include <fstream>
#include <sstream>

#include <spdlog/logger.h>

#include "log_holder.h"
#include "temp_home.h"

namespace quorbal::Testing {

std::string todayLogPath(const std::string& folder) {
    const std::string base = folder.empty() ? LogHolder::instance().logFolder() : folder;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[32];
    std::strftime(name, sizeof(name), "sightra_%Y-%m-%d.log", &local);
    return base + "/" + name;
}

std::vector<std::string> logMessages(const std::string& folder) {
    // This process's own lines may still wait in the logger's buffer; another process's come out
    // within its flush period.
    if (folder.empty() || folder == LogHolder::instance().logFolder()) LogHolder::instance().logger()->flush();
    // Records end with CR LF; a record may hold line feeds of its own.
    const std::string content = readFile(todayLogPath(folder));
    std::vector<std::string> messages;
    size_t begin = 0;
    while (begin < content.size()) {
        size_t end = content.find("\r\n", begin);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(begin, end - begin);
        // "[date time] [daily_logger] [level] message"
        size_t cut = 0;
        for (int field = 0; field < 3 && cut != std::string::npos; ++field) {
            cut = line.find("] ", cut);
            if (cut != std::string::npos) cut += 2;
        }
        messages.push_back(cut == std::string::npos ? line : line.substr(cut));
        begin = end + 2;
    }
    return messages;
}

bool logContains(const std::string& message, const std::string& folder) {
    return logCount(message, folder) > 0;
}

size_t logCount(const std::string& message, const std::string& folder) {
    size_t count = 0;
    // Equality, not a substring search: "started" does not count "agent started".
    for (const auto& line : logMessages(folder))
        if (line == message) ++count;
    return count;
}

}  // namespace quorbal::Testing
