/*
 * Gives an agent run a home of its own through two environment variables, then follows the run by
 * counting messages in the log below that home. The data path in environment() and logFolder() has
 * to match, or the waits would watch the wrong folder.
 */
#include "agent_home.h"

#include <thread>

#include "log_reader.h"
#include "temp_home.h"
#include "wait_until.h"

namespace quorbal::Testing {

AgentHome::AgentHome() : path_(makeScratchFolder("sightra-agent-home-")) {}

AgentHome::AgentHome(std::string folder) : path_(std::move(folder)), owned_(false) {}

AgentHome::~AgentHome() {
    // A folder handed in by the caller stays.
    if (owned_) removeTree(path_);
}

std::vector<std::string> AgentHome::environment(const std::vector<std::string>& extra) const {
    std::vector<std::string> entries = {"HOME=" + path_, "XDG_DATA_HOME=" + path_ + "/.local/share"};
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

std::string AgentHome::logFolder() const {
    return path_ + "/.local/share/QUORBAL/SightraAgent/logs";
}

bool AgentHome::waitForLog(const std::string& message, std::chrono::milliseconds timeout, size_t count) const {
    return waitUntil([&] { return logCount(message, logFolder()) >= count; }, timeout,
                     std::chrono::milliseconds(50));
}

bool AgentHome::waitForTray(size_t count) const {
    const std::string binary = SIGHTRA_AGENT_BINARY;
    // For /opt/x/agent the icon path is /opt/x/service.ico.
    return waitForLog("Try to open service.ico by path: " + binary.substr(0, binary.rfind('/') + 1) + "service.ico",
                      std::chrono::seconds(10), count);
}

}  // namespace quorbal::Testing
