#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "agent_home.h"
#include "child_process.h"
#include "fake_notify_socket.h"
#include "http_exchange.h"

using namespace quorbal::Testing;
using namespace std::chrono_literals;

namespace {

// The process a restart started is not our child: end it if the test stops before it did.
struct Successor {
    pid_t pid = 0;
    ~Successor() {
        if (pid > 0) kill(pid, SIGKILL);
    }
};

}  // namespace

// The agent as a service manager's notify-type service: ready once the local API listens, keep-alive
// pings from the main loop at half the watchdog period, and stopping at shutdown.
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

// A restart under the manager: the old process names the new one as the service's main process, and
// the new one reports ready in its turn.
TEST(ServiceManager, RestartHandsTheServiceToTheNewProcess) {
    FakeNotifySocket manager;
    AgentHome home;
    ChildProcess agent(SIGHTRA_AGENT_BINARY, {}, home.environment({manager.environmentEntry()}));
    ASSERT_TRUE(manager.waitFor("READY=1", 20s));
    ASSERT_TRUE(home.waitForTray());

    agent.signal(SIGHUP);
    const auto mainPid = manager.waitFor("MAINPID=", 30s);
    ASSERT_TRUE(mainPid) << "no MAINPID=";
    Successor successor{static_cast<pid_t>(std::stol(mainPid->substr(8)))};
    EXPECT_NE(successor.pid, agent.pid());
    EXPECT_EQ(agent.waitForExit(30s), std::optional<int>(0));
    EXPECT_EQ(manager.count("STOPPING=1"), 0u) << "a restart is not a stop";

    ASSERT_TRUE(manager.waitFor("READY=1", 20s)) << "the new process did not report ready";
    EXPECT_EQ(httpRequest(kAgentPort, "GET", "/no/such/route").status, 404);
    ASSERT_TRUE(home.waitForTray(2));
    ASSERT_EQ(kill(successor.pid, SIGTERM), 0);
    EXPECT_TRUE(manager.waitFor("STOPPING=1", 30s));
    if (home.waitForLog("Shutdown complete", 30s)) successor.pid = 0;
    EXPECT_EQ(successor.pid, 0) << "the new process did not shut down in order";
}
