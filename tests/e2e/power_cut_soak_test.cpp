#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/Session.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/ServerSocket.h>

#include "agent_home.h"
#include "child_process.h"
#include "fake_monitoring_service.h"
#include "http_exchange.h"
#include "power_cut_mount.h"
#include "s3rver_process.h"
#include "soak_exchange.h"
#include "sanitized_build.h"
#include "station_settings.h"
#include "temp_home.h"
#include "wait_until.h"

using namespace quorbal::Testing;
using namespace std::chrono_literals;
using Poco::Data::Keywords::into;
using Poco::Data::Keywords::now;

namespace {

constexpr const char* kAcknowledged = R"({"code":0,"data":null})";
constexpr const char* kDataFolder = "/.local/share/QUORBAL/SightraAgent/";
constexpr const char* kImagesFolder = "/Documents/QUORBAL/SightraAgent/images/";


// What survived a cut, read from a copy of the backing folder's database so that nothing is changed.
struct Survivor {
    bool intact = false;
    std::string devicePort;
};

Survivor inspectDatabase(const std::string& backingDataFolder) {
    Survivor survivor;
    const std::string copy = makeScratchFolder("sightra-power-cut-db-");
    std::error_code ignored;
    for (const char* suffix : {"", "-wal"}) {
        const std::string from = backingDataFolder + "service.db" + suffix;
        if (std::filesystem::exists(from)) std::filesystem::copy_file(from, copy + "/service.db" + suffix, ignored);
    }
    if (std::filesystem::exists(copy + "/service.db")) {
        try {
            Poco::Data::SQLite::Connector::registerConnector();
            Poco::Data::Session session("SQLite", copy + "/service.db");
            std::string verdict;
            session << "PRAGMA integrity_check", into(verdict), now;
            survivor.intact = verdict == "ok";
            session << "SELECT value FROM configurations WHERE key = 'device_port'", into(survivor.devicePort), now;
        } catch (const std::exception& error) {
            std::cout << "power-cut: the database copy does not open: " << error.what() << std::endl;
        }
    } else {
        survivor.intact = true;  // no database yet is no damage; the settings check tells it was lost
    }
    removeTree(copy);
    return survivor;
}

struct Ledger {
    std::mutex mutex;
    std::set<std::string> acknowledged;
    std::set<std::string> interrupted;
    std::set<std::string> refused;
};

}  // namespace

// The agent's whole data (database, pictures, logs, temporary files) on a file system that forgets
// what was not synced; point-of-sale clients record sales while the power is cut at random moments,
// first while the monitoring service refuses, then while it accepts. Every acknowledged recognition
// must end delivered or queued, with its picture, and the database must be sound after every cut.
TEST(PowerCutSoak, NoAcknowledgedRecognitionIsLostAndNoneLosesItsPicture) {
    if (const std::string why = PowerCutMount::unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (kSanitizedBuild) GTEST_SKIP() << "the power-cut soak runs in the plain build";
    const int cuts = sizeFromEnvironment("SIGHTRA_POWER_CUTS", 20);
    const auto seed = static_cast<unsigned>(sizeFromEnvironment("SIGHTRA_POWER_CUT_SEED", std::random_device{}() % 1000000 + 1));
    std::cout << "power-cut: " << cuts << " cuts, seed " << seed << std::endl;
    std::mt19937 random(seed);

    const std::uint16_t cameraPort = freePort();
    ChildProcess camera(std::string(SIGHTRA_BINARY_DIR) + "/tools/camera-sim/sightra-camera-sim",
                        {"--port", std::to_string(cameraPort), "--quiet"});
    ASSERT_TRUE(waitForPort(cameraPort, 20s));
    const std::string picture = httpRequest(cameraPort, "POST", "/api/get_image", "{}", "application/json").body;
    ASSERT_GT(picture.size(), 100u);
    FakeMonitoringService::Options serviceOptions;
    serviceOptions.tls = true;
    FakeMonitoringService service(serviceOptions);
    S3rverProcess storage;
    service.overrideRoute(MonitoringRoute::Token, FakeMonitoringService::reply(503));

    PowerCutMount mount(seed);
    AgentHome home(mount.path());
    const std::vector<std::string> environment = home.environment({"SSL_CERT_FILE=" + service.certificateFile()});
    // Another build of the agent may be run against the same load (a before-and-after comparison).
    const char* otherAgent = std::getenv("SIGHTRA_POWER_CUT_AGENT");
    const std::string agentBinary = otherAgent != nullptr && *otherAgent != '\0' ? otherAgent : SIGHTRA_AGENT_BINARY;
    std::unique_ptr<ChildProcess> agent;
    const auto startAgent = [&] {
        agent = std::make_unique<ChildProcess>(agentBinary, std::vector<std::string>{}, environment);
        return waitForPort(kAgentPort, 60s);
    };
    // What the technician sets; given again after a cut that lost it, so that the run goes on.
    const auto configure = [&] {
        return tryRequest("POST", "/api/agent/set_config", stationSettings(cameraPort, service, serviceOptions, storage))
                       .body == kAcknowledged &&
               tryRequest("POST", "/api/agent/set_config", R"({"monitoring_recognitions_per_pass":50})").body ==
                   kAcknowledged;
    };
    ASSERT_TRUE(startAgent());
    ASSERT_TRUE(configure());

    Ledger ledger;
    std::atomic<bool> agentUp{true};
    std::atomic<bool> stop{false};
    const auto client = [&] {
        while (!stop.load()) {
            if (!agentUp.load()) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            const HttpReply result = tryRequest("GET", "/api/get_result");
            const auto data = result.status == 200 ? parseObject(result.body)->getObject("data") : nullptr;
            if (!data) {
                std::this_thread::sleep_for(5ms);  // an agent that lost its camera setting answers at once
                continue;
            }
            const std::string sid = data->getValue<std::string>("sid");
            const std::string chosen = data->getArray("items")->getObject(0)->getValue<std::string>("id");
            const HttpReply reply = tryRequest("POST", "/api/result_feedback",
                                               R"({"sid":")" + sid + R"(","id":")" + chosen +
                                                   R"(","method_of_selection":"recognition"})");
            std::lock_guard<std::mutex> lock(ledger.mutex);
            if (reply.body == kAcknowledged) {
                ledger.acknowledged.insert(sid);
            } else if (reply.status == 0) {
                ledger.interrupted.insert(sid);
            } else {
                ledger.refused.insert(sid);
            }
        }
    };
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) clients.emplace_back(client);
    const auto acknowledgedCount = [&] {
        std::lock_guard<std::mutex> lock(ledger.mutex);
        return ledger.acknowledged.size();
    };

    const std::string backingData = mount.backing() + kDataFolder;
    int integrityFailures = 0;
    int settingsLost = 0;
    int cutsDone = 0;
    for (int cut = 0; cut < cuts; ++cut) {
        // The second half of the run cuts into deliveries.
        if (cut == cuts / 2) service.clearOverrides();
        // A random number of sales, then a random moment among the next ones: the cut falls into the
        // stream of recordings (or of deliveries), not into an idle agent.
        const std::size_t target = acknowledgedCount() + std::uniform_int_distribution<std::size_t>(1, 40)(random);
        waitUntil([&] { return acknowledgedCount() >= target; }, 30s, 1ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 15)(random)));
        agentUp = false;
        const std::string answer = mount.cut(agent->pid(), random() % 2 == 0);
        if (!agent->waitForExit(20s)) {
            ADD_FAILURE() << "the agent outlived the cut: " << answer;
            break;
        }
        const Survivor survivor = inspectDatabase(backingData);
        if (!survivor.intact) ++integrityFailures;
        if (survivor.devicePort != std::to_string(cameraPort)) ++settingsLost;
        if (!startAgent() || (survivor.devicePort != std::to_string(cameraPort) && !configure())) {
            ADD_FAILURE() << "the agent did not come back after cut " << cut + 1 << " (" << answer << ")";
            break;
        }
        agentUp = true;
        ++cutsDone;
        if (cutsDone % 50 == 0)
            std::cout << "power-cut: " << cutsDone << " cuts, " << acknowledgedCount() << " acknowledged (last: " << answer
                      << ")" << std::endl;
    }
    stop = true;
    for (auto& thread : clients) thread.join();

    // The service accepts; whatever is queued drains.
    service.clearOverrides();
    const auto queued = [&] {
        int count = -1;
        try {
            Poco::Data::SQLite::Connector::registerConnector();
            Poco::Data::Session database("SQLite", mount.path() + kDataFolder + "service.db");
            database << "SELECT COUNT(*) FROM recognition_queue", into(count), now;
        } catch (const std::exception&) {
        }
        return count;
    };
    const bool drained = waitUntil([&] { return queued() == 0; }, 120s + cuts * 200ms, 200ms);
    agent->signal(SIGTERM);
    agent->waitForExit(30s);

    std::map<std::string, std::set<std::string>> delivered;  // sid -> image URLs it was posted with
    for (const auto& request : service.requests(MonitoringRoute::PostRecognition)) {
        if (request.answeredStatus != 200) continue;
        const auto payload = parseObject(request.body);
        delivered[payload->getValue<std::string>("recognition_session")].insert(
            payload->getValue<std::string>("recognition_image_url"));
    }
    std::map<std::string, std::string> stillQueued;  // sid -> the image URL stored once its picture is uploaded
    {
        Poco::Data::Session database("SQLite", mount.path() + kDataFolder + "service.db");
        std::vector<std::string> sids;
        std::vector<std::string> urls;
        database << "SELECT sid, COALESCE(image_url, '') FROM recognition_queue", into(sids), into(urls), now;
        for (size_t i = 0; i < sids.size(); ++i) stillQueued[sids[i]] = urls[i];
    }
    const auto storedPicture = [&](const std::string& sid, const std::set<std::string>& urls) {
        const std::string key =
            "QuorbalMonitoring/RecognitionModules/" + serviceOptions.deviceId + "/Images/" + sid + ".jpg";
        const std::string object = storage.directory() + "/" + storage.bucket() + "/" + key + "._S3rver_object";
        bool pictured = !urls.empty() && std::filesystem::exists(object) && readFile(object) == picture;
        for (const auto& url : urls) pictured = pictured && url.find(key) != std::string::npos;
        return pictured;
    };
    std::vector<std::string> lost;
    std::vector<std::string> withoutPicture;
    for (const auto& sid : ledger.acknowledged) {
        const auto found = delivered.find(sid);
        if (found != delivered.end()) {
            if (!storedPicture(sid, found->second)) withoutPicture.push_back(sid);
            continue;
        }
        const auto queuedRow = stillQueued.find(sid);
        if (queuedRow == stillQueued.end()) {
            lost.push_back(sid);
            continue;
        }
        // Waiting with its picture on the disk, or with the URL of the one it uploaded already.
        const bool pictured = queuedRow->second.empty()
                                  ? readFile(mount.path() + kImagesFolder + sid + ".jpg") == picture
                                  : storedPicture(sid, {queuedRow->second});
        if (!pictured) withoutPicture.push_back(sid);
    }
    // Once everything is delivered no picture should wait: a delete a cut undid would stay for good.
    std::vector<std::string> leftovers;
    std::error_code unreadable;  // no folder at all: an agent that lost it
    for (std::filesystem::recursive_directory_iterator entry(mount.path() + kImagesFolder, unreadable), end;
         !unreadable && entry != end; entry.increment(unreadable))
        if (!entry->is_directory()) leftovers.push_back(entry->path().filename().string());
    std::cout << "power-cut: cuts " << cutsDone << ", acknowledged " << ledger.acknowledged.size() << ", delivered "
              << delivered.size() << ", still queued " << stillQueued.size() << ", lost " << lost.size()
              << ", without picture " << withoutPicture.size() << ", integrity failures " << integrityFailures
              << ", settings lost " << settingsLost << ", pictures left behind " << leftovers.size() << ", interrupted "
              << ledger.interrupted.size() << ", refused " << ledger.refused.size() << std::endl;

    EXPECT_EQ(cutsDone, cuts);
    // A long run may end with a backlog: what still waits is checked with its picture above.
    if (cuts <= 50) {
        EXPECT_TRUE(drained) << queued() << " still queued";
    }
    EXPECT_GT(ledger.acknowledged.size(), 0u);
    EXPECT_TRUE(lost.empty()) << "first lost: " << lost.front();
    EXPECT_TRUE(withoutPicture.empty()) << "first without its picture: " << withoutPicture.front();
    EXPECT_EQ(integrityFailures, 0);
    EXPECT_EQ(settingsLost, 0);
    if (drained) {
        EXPECT_TRUE(leftovers.empty()) << leftovers.size() << " left, first " << leftovers.front();
    }
}
