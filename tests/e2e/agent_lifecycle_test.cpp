#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include "agent_home.h"
#include "child_process.h"
#include "fake_notify_socket.h"
#include "http_exchange.h"
#include "log_reader.h"
#include "temp_home.h"
#include "wait_until.h"

using namespace quorbal::Testing;
using namespace std::chrono_literals;

namespace {

// Index of the first message that starts with the prefix, at or after `from`; -1 when absent.
long indexOf(const std::vector<std::string>& messages, const std::string& prefix, long from = 0) {
    // The search includes `from` itself and only goes forward, so passing on the index of one
    // message shows that the next did not come before it.
    for (long i = from; i < static_cast<long>(messages.size()); ++i)
        if (messages[i].rfind(prefix, 0) == 0) return i;
    return -1;
}

// Agent processes started from this home (a restart leaves one that is not our child).
std::vector<pid_t> agentsOf(const AgentHome& home) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    // Entries in environ have the form NAME=value and end with a zero byte.
    const std::string marker = "HOME=" + home.path();
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        // atoi gives 0 for names that are not numbers, such as "self" or "meminfo", which leaves
        // only process folders.
        if (pid <= 0) continue;
        std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
        char exe[4096] = {};
        // readlink adds no ending zero and returns -1 when the link cannot be read, for instance
        // because the process has just ended; such a process is passed over.
        const ssize_t length = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof(exe) - 1);
        // The executable rules out other programs started with the same HOME. The zero byte after
        // the marker makes the match exact: without it /tmp/a would also match a process whose
        // home is /tmp/ab.
        if (length > 0 && std::string(exe, length).find("sightra-agent") != std::string::npos &&
            content.find(marker + '\0') != std::string::npos) {
            found.push_back(pid);
        }
    }
    closedir(proc);
    return found;
}

}  // namespace

TEST(AgentLifecycle, StartsServesAndStopsInOrderOnSigterm) {
    AgentHome home;
    ChildProcess agent(SIGHTRA_AGENT_BINARY, {}, home.environment());
    ASSERT_TRUE(waitForPort(kAgentPort, 20s)) << "the agent did not open its port";

    // A 404 is enough to show that the server answers HTTP, without a camera or any settings.
    const auto reply = httpRequest(kAgentPort, "GET", "/no/such/route");
    EXPECT_EQ(reply.status, 404);

    ASSERT_TRUE(home.waitForTray());
    agent.signal(SIGTERM);
    const auto code = agent.waitForExit(30s);
    ASSERT_TRUE(code.has_value()) << "the agent did not exit";
    EXPECT_EQ(*code, 0);

    const auto messages = logMessages(home.logFolder());
    const long start = indexOf(messages, "Starting Quorbal Sightra Agent on ");
    const long starting = indexOf(messages, "Starting Sightra Agent server", start);
    const long started = indexOf(messages, "Server started on port 5555;", starting);
    // Searched from `starting`, not from `started`, so the order of these two messages is left
    // open.
    const long success = indexOf(messages, "Sightra Agent's server started success", starting);
    const long icon = indexOf(messages, "Try to open service.ico by path: ", success);
    const long exiting = indexOf(messages, "Exiting, stopping agent...", icon);
    const long stopped1 = indexOf(messages, "Server stopped;", exiting);
    // The + 1 steps past the first match; without it the same message would be found again and one
    // stop would pass for two.
    const long stopped2 = indexOf(messages, "Server stopped;", stopped1 + 1);
    const long complete = indexOf(messages, "Shutdown complete", stopped2);
    for (long index : {start, starting, started, success, icon, exiting, stopped1, stopped2, complete})
        EXPECT_GE(index, 0);
    EXPECT_NE(messages[start].find(":5555 with prebuild constants: \n build_date(global time): 2025-11-07 09:36:10,\n"
                                   " os: Linux,\n app version: 1.0.0004;"),
              std::string::npos)
        << messages[start];
    EXPECT_NE(messages[icon].find("/service.ico"), std::string::npos);
}

// The database, key file and log are the user's alone, also when an older run left them open to
// others, and the agent leaves no core dump that would hold its settings in clear.
TEST(AgentLifecycle, StartsWithCoreDumpsOffAndItsDataPrivate) {
    AgentHome home;
    const std::string dataFolder = home.path() + "/.local/share/QUORBAL/SightraAgent";
    ASSERT_EQ(system(("mkdir -p " + dataFolder).c_str()), 0);
    // mkdir's mode depends on the umask of whoever runs the test, so the open mode is set
    // explicitly.
    ASSERT_EQ(chmod(dataFolder.c_str(), 0755), 0);
    writeFile(dataFolder + "/service.db", "");
    ASSERT_EQ(chmod((dataFolder + "/service.db").c_str(), 0644), 0);

    ChildProcess agent(SIGHTRA_AGENT_BINARY, {}, home.environment());
    ASSERT_TRUE(waitForPort(kAgentPort, 20s));
    ASSERT_TRUE(home.waitForTray());

    std::ifstream limits("/proc/" + std::to_string(agent.pid()) + "/limits");
    std::string line, coreLimit;
    while (std::getline(limits, line))
        if (line.rfind("Max core file size", 0) == 0) coreLimit = line;
    // The label itself contains spaces, so it is cut off by length before the soft and hard limits
    // are read as words.
    std::istringstream fields(coreLimit.substr(std::string("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, "0") << coreLimit;
    // With the hard limit at 0 too, an unprivileged process cannot raise the soft one again.
    EXPECT_EQ(hard, "0") << coreLimit;

    const auto modeOf = [](const std::string& path) {
        struct stat info {};
        // 01000 lies outside the 0777 mask, so a missing file can never equal an expected mode.
        return stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 01000u;
    };
    EXPECT_EQ(modeOf(dataFolder), 0700u);
    EXPECT_EQ(modeOf(dataFolder + "/service.db"), 0600u);
    // The test did not create this file; the agent makes it during its start, before any request.
    EXPECT_EQ(modeOf(dataFolder + "/config.key"), 0600u);
    EXPECT_EQ(httpRequest(kAgentPort, "POST", "/api/agent/get_config", R"({"keys":["device_port"]})", "application/json")
                  .body,
              R"({"code":0,"data":{"device_port":"80"}})")
        << "the emptied database was migrated as a new one";

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(30s), std::optional<int>(0));
}

TEST(AgentLifecycle, SecondStartAppendsToTheSameDailyFile) {
    AgentHome home;
    for (int run = 0; run < 2; ++run) {
        ChildProcess agent(SIGHTRA_AGENT_BINARY, {}, home.environment());
        ASSERT_TRUE(waitForPort(kAgentPort, 20s));
        // The first run's tray is already on record in this home, so the second run has to wait
        // for a second one.
        ASSERT_TRUE(home.waitForTray(run + 1));
        agent.signal(SIGINT);
        // The first agent must be gone before the next starts, as both use the same port.
        ASSERT_EQ(agent.waitForExit(30s), std::optional<int>(0));
    }
    EXPECT_EQ(logCount("Shutdown complete", home.logFolder()), 2u);
}

// Another program holds the port at start: the agent keeps trying, says so once a minute in the log and
// at every try to the service manager, and serves as soon as the port is free.
TEST(AgentLifecycle, TakenPortIsRetriedUntilTheOtherProgramLetsItGo) {
    AgentHome home;
    FakeNotifySocket manager;
    auto blocker = std::make_unique<Poco::Net::ServerSocket>();
    blocker->bind(Poco::Net::SocketAddress("0.0.0.0", kAgentPort), true, false);
    blocker->listen();
    // Not inherited by the agent, or letting it go here would not free the port.
    ASSERT_EQ(fcntl(blocker->impl()->sockfd(), F_SETFD, FD_CLOEXEC), 0);
    ChildProcess agent(SIGHTRA_AGENT_BINARY, {}, home.environment({manager.environmentEntry()}));

    const auto inUseLines = [&home] {
        const auto messages = logMessages(home.logFolder());
        return std::count_if(messages.begin(), messages.end(),
                             [](const std::string& m) { return m.rfind("port 5555 is in use (", 0) == 0; });
    };
    ASSERT_TRUE(waitUntil([&] { return inUseLines() > 0; }, 20s, 50ms));
    ASSERT_EQ(manager.waitFor("STATUS=", 20s), std::optional<std::string>("STATUS=port 5555 is in use; trying again"));
    EXPECT_TRUE(home.waitForTray());
    // Several attempts in these seconds, one log line.
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE(agent.running());
    EXPECT_TRUE(manager.waitFor("STATUS=", 5s)) << "a second attempt";
    EXPECT_EQ(inUseLines(), 1);
    EXPECT_EQ(manager.count("READY=1"), 0u);

    blocker.reset();
    EXPECT_TRUE(waitForPort(kAgentPort, 3s));
    EXPECT_TRUE(manager.waitFor("READY=1", 5s));
    // An info line: it reaches the file within the log's flush period.
    EXPECT_TRUE(home.waitForLog("Port 5555 can be served again;", 5s));
    EXPECT_EQ(httpRequest(kAgentPort, "GET", "/api/agent/status").status, 200);

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(30s), std::optional<int>(0));
    EXPECT_TRUE(logContains("Shutdown complete", home.logFolder()));
}

TEST(AgentLifecycle, RestartRunsTheAgentAfreshInItsOwnProcessWithoutShutdownLines) {
    AgentHome home;
    ChildProcess agent(SIGHTRA_AGENT_BINARY, {}, home.environment());
    ASSERT_TRUE(waitForPort(kAgentPort, 20s));
    ASSERT_TRUE(home.waitForTray());

    agent.signal(SIGHUP);
    // The new image opens the port again and writes a second start line.
    EXPECT_TRUE(home.waitForLog("Sightra Agent's server started success", 20s, 2));
    EXPECT_TRUE(home.waitForTray(2));
    ASSERT_TRUE(waitForPort(kAgentPort, 20s));
    EXPECT_FALSE(logContains("Shutdown complete", home.logFolder()));
    const auto messages = logMessages(home.logFolder());
    // Exactly two start lines, one for each image; a third would mean that the agent restarted
    // more than once.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.rfind("Starting Quorbal Sightra Agent on ", 0) == 0; }),
              2);
    // Same process, so a service manager keeps supervising it.
    EXPECT_EQ(agentsOf(home), std::vector<pid_t>{agent.pid()});

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(30s), std::optional<int>(0));
    EXPECT_TRUE(logContains("Shutdown complete", home.logFolder()));
}

// A stop asked for while the agent is still starting waits for the tray, which then stops it in order.
TEST(AgentLifecycle, AStopDuringTheStartEndsTheAgentInOrder) {
    AgentHome home;
    ChildProcess agent(SIGHTRA_AGENT_BINARY, {}, home.environment());
    // This line is written before the server reports that it has started, so the signal lands in
    // the middle of the start.
    ASSERT_TRUE(home.waitForLog("Starting Sightra Agent server", 20s));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(30s), std::optional<int>(0));
    EXPECT_TRUE(logContains("Shutdown complete", home.logFolder()));
}

// No data folder can be made: no log file, no database, yet the till's camera routes and the status
// route are served, the status says why nothing is recorded, and the agent stops in order.
TEST(AgentLifecycle, UnwritableDataFolderLeavesTheAgentServingWithoutRecording) {
    AgentHome home;
    // A file where the data folder chain must go.
    writeFile(home.path() + "/.local", "not a folder");
    ChildProcess agent(SIGHTRA_AGENT_BINARY, {}, home.environment());
    ASSERT_TRUE(waitForPort(kAgentPort, 20s));
    const auto status = httpRequest(kAgentPort, "GET", "/api/agent/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_NE(status.body.find(R"("recording":"recording off: )"), std::string::npos) << status.body;
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(30s), std::optional<int>(0));
}

TEST(AgentLifecycle, RestartRunsTheProgramAtItsPathAndGoesOnWhenItCannot) {
    struct Row {
        const char* name;
        std::function<void(const std::string& binary)> change;  // done to the binary while the agent runs
        // The replacement script exits with 3, a code the agent's own orderly stop does not give,
        // so 3 shows that the new program ran.
        std::optional<int> exitCode;                             // nullopt: the agent goes on
    };
    const std::vector<Row> rows = {
        // An upgrade put a new program in its place: the restart runs that one.
        {"binary replaced by an upgrade",
         [](const std::string& binary) {
             // Written beside the binary and renamed over it: Linux refuses writes to a program
             // that is running, while a rename only swaps the name and the old process keeps its
             // file.
             writeFile(binary + ".new", "#!/bin/sh\nexit 3\n");
             chmod((binary + ".new").c_str(), 0755);
             rename((binary + ".new").c_str(), binary.c_str());
         },
         3},
        {"binary no longer executable", [](const std::string& binary) { chmod(binary.c_str(), 0644); },
         std::nullopt},
    };
    for (const auto& row : rows) {
        AgentHome home;
        const std::string folder = home.path() + "/bin/";
        const std::string binary = folder + "sightra-agent";
        mkdir(folder.c_str(), 0755);
        // Each case works on its own copy, since the change would otherwise spoil the binary that
        // the other tests start.
        writeFile(binary, readFile(SIGHTRA_AGENT_BINARY));
        chmod(binary.c_str(), 0755);
        ChildProcess agent(binary, {}, home.environment());
        ASSERT_TRUE(waitForPort(kAgentPort, 20s)) << "case: " << row.name;
        // The icon is looked for beside the executable, so this line shows that the copy is
        // running and has got past its server start.
        ASSERT_TRUE(home.waitForLog("Try to open service.ico by path: " + folder + "service.ico", 10s))
            << "case: " << row.name;

        row.change(binary);
        agent.signal(SIGHUP);
        if (row.exitCode) {
            // The restart keeps the process, so the script's exit code arrives as that of the
            // child started above.
            EXPECT_EQ(agent.waitForExit(30s), row.exitCode) << "case: " << row.name;
            continue;
        }
        // Without any execute bit the exec fails with EACCES, even for root, and the old image is
        // still there to go on.
        EXPECT_TRUE(home.waitForLog("Restart failed, the executable did not start: Permission denied; going on "
                                    "with a new server;",
                                    20s))
            << "case: " << row.name;
        // The second success line comes from the same process, which has opened a new server after
        // the failed exec.
        EXPECT_TRUE(home.waitForLog("Sightra Agent's server started success", 20s, 2)) << "case: " << row.name;
        ASSERT_TRUE(waitForPort(kAgentPort, 20s)) << "case: " << row.name;
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.waitForExit(30s), std::optional<int>(0)) << "case: " << row.name;
        EXPECT_TRUE(logContains("Shutdown complete", home.logFolder())) << "case: " << row.name;
    }
}
