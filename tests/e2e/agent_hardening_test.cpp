/*
 * Starts the real agent as a child process and checks from outside that large request bodies do
 * not swell its memory and that stalled clients do not hold up its exit. Each test builds a
 * RunningAgent, waits for ready(), talks to it over kAgentPort and ends it with SIGTERM. The two
 * memory tests depend on one order: read resident memory, reset the peak, stream the body, then
 * compare the new peak with the first reading. The agent's port is fixed, so the tests cannot run
 * side by side.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include "agent_home.h"
#include "camera-sim/camera_sim_server.h"
#include "camera-sim/sim_packages.h"
#include "child_process.h"
#include "http_exchange.h"
#include "log_reader.h"
#include "process_memory.h"
#include "sanitized_build.h"
#include "streaming_client.h"
#include "temp_home.h"
#include "wait_until.h"

using namespace quorbal::Testing;
using namespace std::chrono_literals;

namespace {

constexpr long kMiB = 1024 * 1024;
// Shared by the Content-Type header and the delimiters around the file part, which must agree for
// the body to be split.
const std::string kBoundary = "e2eUploadBoundary";

// The real agent on its port, in a scratch home, with its tray up.
class RunningAgent {
public:
    RunningAgent() : process_(SIGHTRA_AGENT_BINARY, {}, home_.environment()) {}

    ::testing::AssertionResult ready() {
        // An open port alone does not mean the start is over, so the tray is awaited too.
        if (!waitForPort(kAgentPort, 20s)) return ::testing::AssertionFailure() << "the agent did not open its port";
        if (!home_.waitForTray()) return ::testing::AssertionFailure() << "the agent's tray did not come up";
        return ::testing::AssertionSuccess();
    }
    ChildProcess& process() { return process_; }
    const AgentHome& home() const { return home_; }
    std::string temporaryFolder() const { return home_.path() + "/.local/share/QUORBAL/SightraAgent/tmp"; }

private:
    // Must stay declared before process_: members are built in this order, and the child's start
    // needs home_.environment().
    AgentHome home_;
    ChildProcess process_;
};

// The length is that of the whole multipart body, part head and tail included, not of the file
// alone.
std::string uploadHead(std::uint64_t length) {
    return "POST /api/offline_upgrade HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Content-Type: multipart/form-data; boundary=" + kBoundary + "\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

// Polls, because the agent may remove a file slightly after the reply or status that the test has
// already seen.
bool folderIsEmpty(const std::string& path) {
    return waitUntil([&] { return listFolder(path).empty(); }, 5s);
}

}  // namespace

TEST(AgentHardening, AFirmwareUploadReachesTheCameraIntactWhileTheAgentStaysSmall) {
    quorbal::CameraSim::SimOptions cameraOptions;
    // Port 0 lets the system pick a free port; camera.port() tells the agent which one below.
    cameraOptions.port = 0;
    cameraOptions.stepMs = 0;
    quorbal::CameraSim::CameraSimServer camera(cameraOptions);
    camera.start();
    RunningAgent agent;
    ASSERT_TRUE(agent.ready());
    ASSERT_EQ(httpRequest(kAgentPort, "POST", "/api/agent/set_config",
                          R"({"device_ip":"127.0.0.1","device_port":")" + std::to_string(camera.port()) + R"("})",
                          "application/json")
                  .status,
              200);

    // A firmware package whose checksum the camera verifies when it takes it: 300 MiB, or 96 MiB where a
    // sanitizer slows every byte (still more than the agent may grow by, so holding it whole would show).
    const long imageMiB = kSanitizedBuild ? 96 : 300;
    const std::string package = agent.home().path() + "/firmware.pkg";
    {
        std::string image(imageMiB * kMiB, '\0');
        // Varied bytes, so that a block lost, repeated or moved on the way changes the content;
        // the first three are 0, 187 and 119.
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 2654435761u) >> 13);
        // The temporary stream closes, and so flushes, at the end of this statement; the size read
        // below depends on that.
        std::ofstream(package, std::ios::binary) << quorbal::CameraSim::makeFirmwarePackage("SIM-BOARD-A1", "9.9.9", image);
    }
    const std::string partHead = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fw\"\r\n\r\n";
    // The leading CRLF belongs to the closing delimiter, not to the file, so the package ends
    // exactly before it.
    const std::string partTail = "\r\n--" + kBoundary + "--\r\n";
    const auto packageSize = static_cast<std::uint64_t>(std::ifstream(package, std::ios::binary | std::ios::ate).tellg());

    const pid_t pid = agent.process().pid();
    const auto before = residentMemory(pid);
    // Without the reset the peak could still be one reached during the start, and would say
    // nothing about this upload.
    ASSERT_TRUE(resetPeakMemory(pid));
    const auto reply = streamingExchange(kAgentPort, uploadHead(partHead.size() + packageSize + partTail.size()),
                                         fileBody(partHead, package, partTail));
    const auto after = residentMemory(pid);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"code":0,"data":null})");
    // Peak against the earlier current value, so memory taken and given back during the upload
    // counts too. The division drops the fraction: 65535 KiB gives 63 and passes, 65536 KiB gives
    // 64 and fails.
    const long growthMiB = (after.peakKiB - before.currentKiB) / 1024;
    EXPECT_LT(growthMiB, 64) << "agent before " << before.currentKiB << " KiB, peak " << after.peakKiB << " KiB";
    std::cout << imageMiB << " MiB upload: agent RSS before " << before.currentKiB / 1024 << " MiB, peak " << after.peakKiB / 1024
              << " MiB" << std::endl;

    // The camera verified the checksum of what it received.
    std::string status;
    // The reply to the upload does not show that the camera has finished, so the status is polled;
    // the last body stays in `status` for the failure message.
    EXPECT_TRUE(waitUntil(
        [&] {
            status = httpRequest(kAgentPort, "GET", "/api/offline_upgrade_status").body;
            return status.find("\"status\":4") != std::string::npos;
        },
        30s))
        << status;
    EXPECT_NE(status.find("upgrade completed: firmware 9.9.9"), std::string::npos) << status;
    EXPECT_TRUE(folderIsEmpty(agent.temporaryFolder())) << "the stored upload is removed";

    agent.process().signal(SIGTERM);
    EXPECT_EQ(agent.process().waitForExit(30s), std::optional<int>(0));
}

TEST(AgentHardening, AnUnroutedBodyDoesNotGrowTheAgent) {
    RunningAgent agent;
    ASSERT_TRUE(agent.ready());
    // Sent before the baseline is read, so that what the agent allocates once for a first large
    // body is not counted as growth.
    EXPECT_EQ(httpRequest(kAgentPort, "POST", "/warm/up", std::string(kMiB, 'w'), "text/plain").status, 404);

    const pid_t pid = agent.process().pid();
    const auto before = residentMemory(pid);
    ASSERT_TRUE(resetPeakMemory(pid));
    const std::string head = "PUT /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(100 * kMiB) + "\r\n\r\n";
    const auto reply = streamingExchange(kAgentPort, head, fillerBody(100 * kMiB));
    const auto after = residentMemory(pid);
    EXPECT_EQ(reply.status, 404);
    // The limit is 8192 KiB against a body of 102400 KiB, so holding even a tenth of it would
    // fail.
    EXPECT_LT(after.peakKiB - before.currentKiB, 8 * 1024)
        << "agent before " << before.currentKiB << " KiB, peak " << after.peakKiB << " KiB";

    agent.process().signal(SIGTERM);
    EXPECT_EQ(agent.process().waitForExit(30s), std::optional<int>(0));
}

TEST(AgentHardening, SigtermWithFortyTricklingClientsExitsWithinFiveSeconds) {
    RunningAgent agent;
    ASSERT_TRUE(agent.ready());

    // A client that leaves must not take the agent with it.
    std::ifstream status("/proc/" + std::to_string(agent.process().pid()) + "/status");
    std::string line;
    unsigned long long ignored = 0;
    // The mask is hexadecimal; substr(7) cuts off the label and stoull skips the tab after it.
    while (std::getline(status, line))
        if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
    // Signal n is bit n - 1, so SIGPIPE, 13 on Linux, is 0x1000. If the line was not found, the
    // mask stays 0 and the check fails.
    EXPECT_TRUE(ignored & (1ull << (SIGPIPE - 1))) << "SIGPIPE is ignored";

    std::vector<std::unique_ptr<Poco::Net::StreamSocket>> clients;
    // Forty clients over three peers come to 14, 13 and 13.
    for (int i = 0; i < 40; ++i) {
        // Spread over three peers: each holds at most sixteen connections at once.
        const std::string peer = "127.0.0." + std::to_string(1 + i % 3);
        auto socket = std::make_unique<Poco::Net::StreamSocket>(connectFrom(peer, kAgentPort));
        // Even clients stop in the middle of a header; odd ones finish the headers but send 1 of
        // the 90 bytes announced. The agent is thus left waiting at both stages of reading.
        const std::string partial =
            i % 2 == 0 ? std::string("GET /api/get_calib HTTP/1.1\r\nHo")
                       : std::string("POST /api/agent/get_config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 90\r\n\r\n{");
        socket->sendBytes(partial.data(), static_cast<int>(partial.size()));
        clients.push_back(std::move(socket));
    }
    // Makes sure that requests with unfinished bodies are already being handled when the signal
    // arrives.
    ASSERT_TRUE(agent.home().waitForLog("Incoming POST request to /api/agent/get_config;", 10s, 10));

    agent.process().signal(SIGTERM);
    // The vector still holds every connection open here, so the agent has to leave without the
    // clients' help.
    EXPECT_EQ(agent.process().waitForExit(5s), std::optional<int>(0));
    EXPECT_TRUE(logContains("Shutdown complete", agent.home().logFolder()));
}
