#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace quorbal::Testing {

constexpr unsigned short kAgentPort = 5555;

// A scratch home for one run of the real agent binary, and where its log lands.
class AgentHome {
public:
    AgentHome();
    // An existing folder, left in place afterwards (a mount of the test's own).
    explicit AgentHome(std::string folder);
    ~AgentHome();
    AgentHome(const AgentHome&) = delete;
    AgentHome& operator=(const AgentHome&) = delete;

    // HOME and XDG_DATA_HOME for the agent, followed by the extra entries.
    std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;
    std::string logFolder() const;
    const std::string& path() const { return path_; }

    // Waits until the log holds the message `count` times.
    bool waitForLog(const std::string& message, std::chrono::milliseconds timeout, size_t count = 1) const;
    // The tray is up (its icon line): the stop signals are held from the start but read only once it
    // runs.
    bool waitForTray(size_t count = 1) const;

private:
    std::string path_;
    bool owned_ = true;
};

}  // namespace quorbal::Testing
