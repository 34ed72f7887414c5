#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include "agent_home.h"
#include "child_process.h"
#include "fake_notify_socket.h"
#include "http_exchange.h"

using namespace quorbal::Testing;
using namespace std::chrono_literals;

namespace {

std::string procFile(pid_t pid, const std::string& name) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// What `ps` and `pgrep -x` see: the process name and argv[0].
void expectProgramName(pid_t pid, const std::string& when) {
    EXPECT_EQ(procFile(pid, "comm"), "sightra-agent\n") << when;
    const std::string commandLine = procFile(pid, "cmdline");
    EXPECT_EQ(commandLine.substr(0, commandLine.find('\0')), SIGHTRA_AGENT_BINARY) << when;
}

}  // namespace

// The agent as a service manager's notify-type service: ready once the local API listens, keep-alive
// pings from the main loop at a third of the watchdog period, and stopping at shutdown.
TEST(ServiceManager, ReportsReadyWatchdogAndStopping) {
    FakeNotifySocket manager;
    AgentHome home;
    ChildProcess agent(SIGHTRA_AGENT_BINARY, {},
                       home.environment({manager.environmentEntry(), "WATCHDOG_USEC=400000"}));

    ASSERT_TRUE(manager.waitFor("READY=1", 20s)) << "no READY=1";
    // Ready means listening: the very first request is answered.
    EXPECT_EQ(httpRequest(kAgentPort, "GET", "/no/such/route").status, 404);

    ASSERT_TRUE(manager.waitFor("WATCHDOG=1", 5s)) << "no WATCHDOG=1";
    ASSERT_TRUE(manager.waitFor("WATCHDOG=1", 5s)) << "a single WATCHDOG=1 only";
    EXPECT_EQ(manager.count("STOPPING=1"), 0u);

    agent.signal(SIGTERM);
    ASSERT_TRUE(manager.waitFor("STOPPING=1", 30s)) << "no STOPPING=1";
    EXPECT_EQ(agent.waitForExit(30s), std::optional<int>(0));
    EXPECT_EQ(manager.count("READY=1"), 1u);
}

// A restart under the manager runs the executable afresh in the same process, so the manager goes on
// supervising the process it started. Its watchdog stays fed across the hand-over: the old image says
// it is reloading with a keep-alive, keeps them coming while it stops (here a client holds a connection
// open through the stop's grace period), and the new image reports ready with its first keep-alive.
TEST(ServiceManager, RestartRunsTheAgentAfreshInPlaceAndKeepsTheWatchdogFed) {
    // Long enough that a start on a busy machine, which no keep-alive may cover, fits in half of it.
    constexpr auto kWatchdog = 20s;
    FakeNotifySocket manager;
    AgentHome home;
    ChildProcess agent(SIGHTRA_AGENT_BINARY, {},
                       home.environment({manager.environmentEntry(),
                                         "WATCHDOG_USEC=" + std::to_string(std::chrono::microseconds(kWatchdog).count())}));
    ASSERT_TRUE(manager.waitFor("READY=1", 20s));
    ASSERT_TRUE(home.waitForTray());
    expectProgramName(agent.pid(), "before the restart");

    Poco::Net::StreamSocket client(Poco::Net::SocketAddress("127.0.0.1", kAgentPort));
    const std::string unfinished = "GET /api/agent/status HTTP/1.1\r\n";
    client.sendBytes(unfinished.data(), static_cast<int>(unfinished.size()));
    agent.signal(SIGHUP);
    ASSERT_TRUE(manager.waitFor("RELOADING=1", 30s)) << "no RELOADING=1";
    ASSERT_TRUE(manager.waitFor("READY=1", 30s)) << "the new image did not report ready";
    ASSERT_TRUE(manager.waitFor("WATCHDOG=1", kWatchdog)) << "no keep-alive at the normal period after the restart";
    EXPECT_TRUE(agent.running()) << "the restart ended the process";
    expectProgramName(agent.pid(), "after the restart");
    EXPECT_EQ(httpRequest(kAgentPort, "GET", "/no/such/route").status, 404);
    ASSERT_TRUE(home.waitForTray(2));

    agent.signal(SIGTERM);
    EXPECT_TRUE(manager.waitFor("STOPPING=1", 30s));
    EXPECT_EQ(agent.waitForExit(30s), std::optional<int>(0));

    // The order the manager saw, every message from the process it started.
    const auto& messages = manager.messages();
    std::vector<std::string> marks;
    for (const auto& message : messages) {
        EXPECT_EQ(message.sender, agent.pid()) << message.text;
        for (const char* mark : {"READY=1", "RELOADING=1", "STOPPING=1"}) {
            if (!message.holds(mark)) continue;
            marks.push_back(mark);
            // A keep-alive goes with each mark but the last: the watchdog ends with the stop.
            if (marks.back() != "STOPPING=1") {
                EXPECT_TRUE(message.holds("WATCHDOG=1")) << message.text;
            }
        }
    }
    EXPECT_EQ(marks, (std::vector<std::string>{"READY=1", "RELOADING=1", "READY=1", "STOPPING=1"}));

    // No gap between keep-alives longer than half the watchdog period, from the first ready to the stop.
    std::chrono::steady_clock::time_point previous{};
    for (const auto& message : messages) {
        if (!message.holds("WATCHDOG=1")) continue;
        if (previous != std::chrono::steady_clock::time_point{}) {
            const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(message.arrived - previous);
            EXPECT_LE(gap, kWatchdog / 2) << "before: " << message.text;
        }
        previous = message.arrived;
    }
}
