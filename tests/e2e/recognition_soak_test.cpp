#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Data/Session.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/ServerSocket.h>

#include "agent_home.h"
#include "child_process.h"
#include "database.h"
#include "fake_monitoring_service.h"
#include "http_exchange.h"
#include "s3rver_process.h"
#include "soak_exchange.h"
#include "station_settings.h"
#include "temp_home.h"
#include "wait_until.h"

using namespace quorbal::Testing;
using namespace std::chrono_literals;

namespace {

// Compared with the whole reply body, so even an extra field or another key order files the sid as
// refused.
constexpr const char* kAcknowledged = R"({"code":0,"data":null})";


// What the point-of-sale clients saw.
struct Ledger {
    // Guards the three sets while the client threads run; the checks read them without it, which
    // is fine only after the threads are joined.
    std::mutex mutex;
    std::set<std::string> acknowledged;  // {"code":0}
    // The agent may or may not have stored these before it died, so they are not checked for loss,
    // but a delivery of one is accepted.
    std::set<std::string> interrupted;   // sent, no reply: the agent died meanwhile
    std::set<std::string> refused;       // a reply with another code
};

// The agent as a station runs it, restarted after every kill.
class Station {
public:
    // Throws because a constructor cannot use the ASSERT macros, which return from the enclosing
    // function. Both members are initialised before the body calls start(), which needs them.
    Station(const AgentHome& home, std::vector<std::string> environment)
        : home_(home), environment_(std::move(environment)) {
        if (!start()) throw std::runtime_error("the agent did not come up");
    }

    // False when the agent does not listen within the time.
    bool start() {
        // The new process object is built before the assignment destroys the old one, and both use
        // the same fixed port. The old agent must therefore have exited first, or the port wait
        // could be answered by the wrong process.
        agent_ = std::make_unique<ChildProcess>(SIGHTRA_AGENT_BINARY, std::vector<std::string>{},
                                                home_.environment(environment_));
        return waitForPort(kAgentPort, 30s);
    }
    void kill() {
        // SIGKILL cannot be caught, so the agent gets no chance to flush or finish anything; what
        // survives is what it had already handed to the operating system.
        agent_->signal(SIGKILL);
        agent_->waitForExit(10s);
    }
    void stop() {
        // SIGTERM, unlike the kill above, lets the agent shut down in its own way, hence the
        // longer wait.
        agent_->signal(SIGTERM);
        agent_->waitForExit(30s);
    }

private:
    // Only a reference: the AgentHome must outlive the Station. It also keeps the same data folder
    // across restarts, which is what lets a new process find the old queue.
    const AgentHome& home_;
    std::vector<std::string> environment_;
    std::unique_ptr<ChildProcess> agent_;
};

}  // namespace

// Recognitions acknowledged to the point-of-sale clients while the service is down and the agent is
// killed again and again all reach the service once it is back, each with the camera's picture, except
// the 1 % the service refuses for good, which end in the rejected table: none lost, none in both.
TEST(RecognitionSoak, EveryAcknowledgedRecognitionReachesTheServiceWithItsPictureThroughKillsAndAnOutage) {
    const int feedbacks = sizeFromEnvironment("SIGHTRA_SOAK_FEEDBACKS", 300);
    const int kills = sizeFromEnvironment("SIGHTRA_SOAK_KILLS", 8, 0);
    const int drainKills = sizeFromEnvironment("SIGHTRA_SOAK_DRAIN_KILLS", 2, 0);
    const int clients = 4;
    // Without the variable the seed lies between 1 and 1000000. Repeating a printed seed repeats
    // the drawn kill points and delays, but not the thread timing.
    const auto seed = static_cast<unsigned>(
        sizeFromEnvironment("SIGHTRA_SOAK_SEED", static_cast<int>(std::random_device{}() % 1000000) + 1));
    std::cout << "soak: " << feedbacks << " feedbacks, " << kills << " kills while the service is down, " << drainKills
              << " while it drains, seed " << seed << std::endl;

    const std::uint16_t cameraPort = freePort();
    ChildProcess camera(std::string(SIGHTRA_BINARY_DIR) + "/tools/camera-sim/sightra-camera-sim",
                        {"--port", std::to_string(cameraPort), "--quiet"});
    ASSERT_TRUE(waitForPort(cameraPort, 20s));
    // The reference bytes for every delivered picture, so the simulator has to return the same
    // image throughout the run.
    const std::string picture = httpRequest(cameraPort, "POST", "/api/get_image", "{}", "application/json").body;
    // An empty or very short reply would make the later byte comparison meaningless.
    ASSERT_GT(picture.size(), 100u);

    FakeMonitoringService::Options serviceOptions;
    serviceOptions.tls = true;
    FakeMonitoringService service(serviceOptions);
    S3rverProcess storage;
    // Phase 1: the service is down; its token endpoint turns the agent away before any report.
    service.overrideRoute(MonitoringRoute::Token, FakeMonitoringService::reply(503));

    AgentHome home;
    // The fake service speaks TLS with its own certificate, which the agent is given through its
    // environment.
    Station station(home, {"SSL_CERT_FILE=" + service.certificateFile()});
    ASSERT_EQ(httpRequest(kAgentPort, "POST", "/api/agent/set_config",
                          stationSettings(cameraPort, service, serviceOptions, storage), "application/json")
                  .body,
              kAcknowledged);

    Ledger ledger;
    std::atomic<int> acknowledged{0};
    std::atomic<int> inFlight{0};
    std::atomic<bool> agentUp{true};
    std::atomic<bool> stop{false};
    // Captures the test's locals by reference, so the threads must be joined before the test
    // returns.
    const auto client = [&] {
        // The count is checked before a sale starts, so the four clients can overshoot: at 299 of
        // 300 all four may pass and end at 303.
        while (acknowledged.load() < feedbacks && !stop.load()) {
            if (!agentUp.load()) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            const HttpReply result = tryRequest("GET", "/api/get_result");
            // No feedback has been sent yet, so a failed or interrupted fetch leaves nothing to
            // enter in the ledger.
            if (result.status != 200) continue;
            const auto data = parseObject(result.body)->getObject("data");
            if (!data) continue;
            const std::string sid = data->getValue<std::string>("sid");
            const std::string chosen = data->getArray("items")->getObject(0)->getValue<std::string>("id");
            // Covers just the feedback request, so that a kill can be counted as hitting one in
            // progress.
            ++inFlight;
            const HttpReply reply = tryRequest("POST", "/api/result_feedback",
                                               R"({"sid":")" + sid + R"(","id":")" + chosen +
                                                   R"(","method_of_selection":"recognition"})");
            --inFlight;
            std::lock_guard<std::mutex> lock(ledger.mutex);
            if (reply.body == kAcknowledged) {
                ledger.acknowledged.insert(sid);
                // Counts replies while the set counts distinct sids; a sid handed out twice would
                // make the set smaller than this counter.
                ++acknowledged;
            } else if (reply.status == 0) {
                ledger.interrupted.insert(sid);
            } else {
                ledger.refused.insert(sid);
            }
        }
    };

    // Each kill falls at a random point of the run, right into the stream of feedbacks.
    std::mt19937 random(seed);
    // Thresholds on the acknowledged count, from 0 to feedbacks - 1. They are sorted because that
    // count only grows; with 40, 40 and 210 the second kill follows right after the first restart.
    std::vector<int> killAt;
    for (int i = 0; i < kills; ++i) killAt.push_back(std::uniform_int_distribution<int>(0, feedbacks - 1)(random));
    std::sort(killAt.begin(), killAt.end());
    int killsDuringFeedback = 0;

    const auto phaseStart = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int i = 0; i < clients; ++i) workers.emplace_back(client);
    int killed = 0;
    for (const int threshold : killAt) {
        // Leaving the loop here or on a failed start keeps killed below kills. The threads are
        // still stopped and joined before the assertion reports it, since destroying a joinable
        // thread would terminate the program.
        if (!waitUntil([&] { return acknowledged.load() >= threshold; }, 300s, 1ms)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 15)(random)));
        killsDuringFeedback += inFlight.load() > 0 ? 1 : 0;
        // Lowered before the kill so that clients pause instead of hammering a closed port. A
        // client already past its check still sends, and may end up in interrupted.
        agentUp = false;
        station.kill();
        if (!station.start()) break;
        agentUp = true;
        ++killed;
    }
    if (killed == kills) waitUntil([&] { return acknowledged.load() >= feedbacks; }, 600s);
    // Ends the clients even when the target was never reached.
    stop = true;
    for (auto& worker : workers) worker.join();
    ASSERT_EQ(killed, kills) << "the feedbacks stalled";
    const double phaseSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - phaseStart).count();
    std::cout << "soak: phase 1 took " << phaseSeconds << " s, restarts included" << std::endl;

    // Phase 2: the service is back and refuses one recognition in a hundred for good; a pass may deliver
    // fifty. A few kills fall into the delivery too.
    const auto refusedForGood = [](const std::string& sid) { return std::hash<std::string>{}(sid) % 100 == 0; };
    // The drain kills below wait on the number of posts, so phase 2 starts counting from zero.
    service.clearRequests();
    const auto drainStart = std::chrono::steady_clock::now();
    service.clearOverrides();
    // Must come after clearOverrides(), which would drop it. The handler checks the bearer token
    // itself, so a post with a token the service never issued gets 401 and is not counted as
    // delivered.
    service.overrideRoute(MonitoringRoute::PostRecognition, [&](const ServiceRequest& request) {
        const auto tokens = service.issuedAccessTokens();
        if (std::find(tokens.begin(), tokens.end(), request.bearerToken()) == tokens.end())
            return FakeMonitoringService::reply(401);
        const auto payload = parseObject(request.body);
        if (payload && refusedForGood(payload->getValue<std::string>("recognition_session")))
            return FakeMonitoringService::reply(422, R"({"error":"unknown product"})");
        return FakeMonitoringService::reply(200);
    });
    ASSERT_EQ(httpRequest(kAgentPort, "POST", "/api/agent/set_config", R"({"monitoring_recognitions_per_pass":50})",
                          "application/json")
                  .body,
              kAcknowledged);
    // Applies to each wait separately: 300 feedbacks give 120 + 60 = 180 s.
    const auto drainLimit = std::chrono::seconds(120 + feedbacks / 5);
    const int total = static_cast<int>(ledger.acknowledged.size());
    std::vector<int> drainKillAt;
    // Sums the time from each drain kill until the agent listens again, to be taken out of the
    // delivery cost below.
    std::chrono::steady_clock::duration restarts{};
    for (int i = 0; i < drainKills; ++i)
        drainKillAt.push_back(std::uniform_int_distribution<int>(1, std::max(1, total - 1))(random));
    // The upper bound is kept at 1 or more, as a distribution whose minimum exceeds its maximum is
    // undefined. With 303 acknowledged the thresholds fall between 1 and 302.
    std::sort(drainKillAt.begin(), drainKillAt.end());
    for (const int threshold : drainKillAt) {
        ASSERT_TRUE(waitUntil(
            [&] { return service.requestCount(MonitoringRoute::PostRecognition) >= static_cast<size_t>(threshold); },
            drainLimit, 5ms));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 20)(random)));
        const auto restart = std::chrono::steady_clock::now();
        station.kill();
        ASSERT_TRUE(station.start());
        restarts += std::chrono::steady_clock::now() - restart;
    }
    const std::string dataFolder = home.path() + "/.local/share/QUORBAL/SightraAgent/";
    // A second connection beside the running agent: it sees committed rows only, and stays open to
    // read the rejected table after the agent has stopped.
    Poco::Data::Session database = quorbal::Engine::Test::openDatabase(dataFolder + "service.db");
    const auto queued = [&] {
        int count = 0;
        database << "SELECT COUNT(*) FROM recognition_queue", Poco::Data::Keywords::into(count),
            Poco::Data::Keywords::now;
        return count;
    };
    ASSERT_TRUE(waitUntil([&] { return queued() == 0; }, drainLimit, 50ms)) << queued() << " still queued";
    // Taken before the agent is stopped, so its shutdown does not count as drain time.
    const double drainSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - drainStart).count();
    station.stop();
    std::vector<std::string> rejectedRows;
    database << "SELECT sid FROM rejected_recognitions", Poco::Data::Keywords::into(rejectedRows),
        Poco::Data::Keywords::now;
    const std::set<std::string> rejected(rejectedRows.begin(), rejectedRows.end());

    // What reached the service, and with which picture.
    std::map<std::string, int> deliveries;
    std::map<std::string, std::set<std::string>> imageUrls;  // every URL a sid was posted with
    for (const auto& request : service.requests(MonitoringRoute::PostRecognition)) {
        // Posts answered 401 or 422 are left out; only a 200 makes a delivery.
        if (request.answeredStatus != 200) continue;
        const auto payload = parseObject(request.body);
        const std::string sid = payload->getValue<std::string>("recognition_session");
        ++deliveries[sid];
        imageUrls[sid].insert(payload->getValue<std::string>("recognition_image_url"));
    }
    int duplicates = 0;
    // A sid delivered three times adds 2.
    for (const auto& [sid, count] : deliveries) duplicates += count - 1;
    std::vector<std::string> lost;
    std::vector<std::string> inBoth;
    size_t refusedExpected = 0;
    for (const auto& sid : ledger.acknowledged) {
        refusedExpected += refusedForGood(sid) ? 1 : 0;
        if (deliveries.count(sid) == 0 && rejected.count(sid) == 0) lost.push_back(sid);
        if (deliveries.count(sid) != 0 && rejected.count(sid) != 0) inBoth.push_back(sid);
    }
    // A delivered sid that was never acknowledged must be one whose reply the kill cut off: the loop
    // reads only committed rows, so its commit had finished.
    std::vector<std::string> unexpected;
    for (const auto& [sid, count] : deliveries)
        if (ledger.acknowledged.count(sid) == 0 && ledger.interrupted.count(sid) == 0) unexpected.push_back(sid);
    int picturesMatching = 0;
    std::vector<std::string> badPictures;
    for (const auto& [sid, count] : deliveries) {
        const std::string key = "QuorbalMonitoring/RecognitionModules/" + serviceOptions.deviceId + "/Images/" + sid +
                                ".jpg";
        const std::string object = storage.directory() + "/" + storage.bucket() + "/" + key + "._S3rver_object";
        const auto& urls = imageUrls[sid];
        // A repeated post must carry the same URL as the first, the URL must contain this sid's
        // key, and the stored object must equal the camera's bytes.
        const bool matches = urls.size() == 1 && urls.begin()->find(key) != std::string::npos &&
                             std::filesystem::exists(object) && readFile(object) == picture;
        if (matches) {
            ++picturesMatching;
        } else {
            badPictures.push_back(sid);
        }
    }
    size_t deliveredUnacknowledged = 0;
    for (const auto& [sid, count] : deliveries) deliveredUnacknowledged += ledger.acknowledged.count(sid) == 0 ? 1 : 0;
    std::vector<std::string> leftovers;
    // The pictures of refused recognitions were uploaded before their post: none waits beside them either.
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(home.path() + "/Documents/QUORBAL/SightraAgent/images"))
        if (!entry.is_directory()) leftovers.push_back(entry.path().filename().string());

    std::cout << "soak: acknowledged " << ledger.acknowledged.size() << ", interrupted " << ledger.interrupted.size()
              << ", refused " << ledger.refused.size() << "\n"
              << "soak: kills " << kills << " (" << killsDuringFeedback << " with a feedback in flight) and "
              << drainKills << " during the drain\n"
              << "soak: delivered " << deliveries.size() << ", rejected " << rejected.size() << " (" << refusedExpected
              << " acknowledged ones refused by the service), in both " << inBoth.size() << ", duplicates "
              << duplicates << ", lost " << lost.size()
              << ", delivered unacknowledged " << deliveredUnacknowledged
              << ", pictures matching " << picturesMatching << "/" << deliveries.size() << "\n"
              << "soak: drained " << deliveries.size() << " at 50 per pass, 100 ms apart, in " << drainSeconds << " s\n";
    // What a delivery costs besides the waits between passes, and what that means at the default interval.
    const double passes = std::ceil(deliveries.size() / 50.0);
    // Subtracts restarts and a 0.1 s wait per pass: 303 deliveries make 7 passes, so 0.7 s.
    const double working = drainSeconds - std::chrono::duration<double>(restarts).count() - passes * 0.1;
    const double perDelivery = deliveries.empty() ? 0 : working / deliveries.size();
    const double interval = 20.0;
    // At 0.05 s per delivery, one per pass gives 10000 * 20.05 / 3600, about 55.7 h; fifty per
    // pass needs 200 passes of 22.5 s, or 1.25 h.
    std::cout << "soak: " << perDelivery * 1000 << " ms per delivery; a 10000 backlog at a 20 s interval drains in "
              << 10000 * (interval + perDelivery) / 3600 << " h at 1 per pass, "
              << 200 * (interval + 50 * perDelivery) / 3600 << " h at 50 per pass" << std::endl;

    EXPECT_GE(ledger.acknowledged.size(), static_cast<size_t>(feedbacks));
    // The message is evaluated only when the check fails, so begin() is not dereferenced on an
    // empty set; the front() calls below rely on the same.
    EXPECT_TRUE(ledger.refused.empty()) << ledger.refused.size() << " refused, first " << *ledger.refused.begin();
    EXPECT_TRUE(lost.empty()) << lost.size() << " lost, first " << lost.front();
    EXPECT_TRUE(inBoth.empty()) << inBoth.size() << " delivered and rejected, first " << inBoth.front();
    // Together with the next loop this checks both directions: nothing is rejected that the
    // service would have taken, and nothing it refuses counts as delivered.
    for (const auto& sid : rejected) EXPECT_TRUE(refusedForGood(sid)) << sid << " rejected though never refused";
    for (const auto& [sid, count] : deliveries) EXPECT_FALSE(refusedForGood(sid)) << sid << " delivered though refused";
    EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " delivered without being sent, first " << unexpected.front();
    EXPECT_TRUE(badPictures.empty()) << badPictures.size() << " without the camera's picture, first "
                                     << badPictures.front();
    // Only a kill between the service's reply and the row's delete posts a recognition twice.
    EXPECT_LE(duplicates, drainKills);
    EXPECT_TRUE(leftovers.empty()) << "left in the picture folder, first " << leftovers.front();
}
