/*
 * Reads the status route as a client would and compares each part of its answer with a state the
 * test has set up. Queue rows go into the database, pictures into the configured folder and drops
 * into the server's counters, while a scripted camera and a fake monitoring service play the
 * outside. Camera and picture results are shared between status requests close together, so a
 * state must be in place before the first status() call. The monitoring part is filled by a worker
 * thread and has to be polled.
 */
#include <chrono>
#include <filesystem>
#include <string>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include "build_constants.h"
#include "camera_server_fixture.h"
#include "fake_monitoring_service.h"
#include "temp_home.h"
#include "wait_until.h"

namespace quorbal::Testing {
namespace {

using namespace std::chrono_literals;

class StatusRouteTest : public CameraServerFixture {
protected:
    void SetUp() override {
        CameraServerFixture::SetUp();
        // As the default reply it answers whatever the server asks, so the camera counts as
        // reachable with code 0 unless a test points elsewhere.
        ScriptedReply learnmode;
        learnmode.body = R"({"code":0,"data":{"mode":0},"msg":"success"})";
        camera_.setDefault(learnmode);
    }
    // Checks the status and code on the way, so each test can go straight to the parts under data.
    Poco::JSON::Object::Ptr status() {
        const auto reply = call("GET", "/api/agent/status");
        EXPECT_EQ(reply.status, 200);
        const auto root = Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>();
        EXPECT_EQ(root->getValue<int>("code"), 0) << reply.body;
        return root->getObject("data");
    }
    // The age is taken off the database's own clock, which gives UTC, so the local time zone does
    // not shift it.
    void queueRecognition(const std::string& sid, int secondsAgo) {
        exec("INSERT INTO recognition_queue(created_at, updated_at, sid, method_of_selection, position_relevance, "
             "product_code, product_category, product_name, product_weight, response_time_ms) VALUES "
             "(datetime('now', '-" + std::to_string(secondsAgo) + " seconds'), CURRENT_TIMESTAMP, '" + sid +
             "', 'recognition', 'top1', '1001', '', '', 0.5, 120)");
    }
    // Made by the first picture the recorder saves.
    std::string imagesFolder() {
        // The server's threads use the same configuration, so the path is copied out under the
        // lock.
        std::lock_guard<std::mutex> lock(server_->storeMutex());
        const std::string folder = server_->config().at("product_prediction_data_folder_path").toString();
        // Does nothing when the folder exists, so the helper can be called for each file.
        std::filesystem::create_directories(folder);
        return folder;
    }
};

TEST_F(StatusRouteTest, ReportsAKnownState) {
    queueRecognition("older", 120);
    queueRecognition("newer", 10);
    // The two pictures add up to 100 + 250 = 350 bytes. The text file beside them must appear
    // neither in the count nor in the total.
    writeFile(imagesFolder() + "/older.jpg", std::string(100, 'x'));
    writeFile(imagesFolder() + "/newer.jpg", std::string(250, 'y'));
    writeFile(imagesFolder() + "/notes.txt", "not a picture");
    Engine::Test::StorageDrops drops;
    drops.recognitions = 3;
    drops.pictures = 1;
    drops.picture_bytes = 40;
    server_->storageCounters().add(drops);

    const auto data = status();
    EXPECT_EQ(data->getValue<std::string>("version"), APP_VERSION);
    EXPECT_GE(data->getValue<int>("uptimeSeconds"), 0);

    const auto camera = data->getObject("camera");
    EXPECT_EQ(camera->getValue<std::string>("address"), "127.0.0.1");
    EXPECT_EQ(camera->getValue<int>("port"), camera_.port());
    EXPECT_TRUE(camera->getValue<bool>("reachable"));
    EXPECT_EQ(camera->getValue<int>("code"), 0);

    const auto queue = data->getObject("queue");
    EXPECT_EQ(queue->getValue<int>("depth"), 2);
    // The row was made 120 seconds old, so the age can only be that or a little more. The minute
    // above it allows for a slow run, and the newer row, at about 10 seconds, would fall below the
    // range.
    const int oldest = queue->getValue<int>("oldestAgeSeconds");
    EXPECT_GE(oldest, 120);
    EXPECT_LT(oldest, 180) << "the age of the older row, not the newer";

    const auto pictures = data->getObject("pictures");
    EXPECT_EQ(pictures->getValue<int>("waiting"), 2);
    EXPECT_EQ(pictures->getValue<int>("totalBytes"), 350);

    const auto dropped = data->getObject("dropped");
    EXPECT_EQ(dropped->getValue<int>("recognitions"), 3);
    EXPECT_EQ(dropped->getValue<int>("pictures"), 1);

    // Read as 64 bits, since free space easily exceeds what an int holds.
    EXPECT_GT(data->getObject("disk")->getValue<Poco::Int64>("freeBytes"), 0);
}

TEST_F(StatusRouteTest, EmptyQueueHasNoOldestAgeAndTheCameraIsAskedAndTheFolderWalkedOnce) {
    const auto first = status();
    EXPECT_EQ(first->getObject("queue")->getValue<int>("depth"), 0);
    // Null, not 0, because 0 would read as a row that has just arrived.
    EXPECT_TRUE(first->getObject("queue")->isNull("oldestAgeSeconds"));
    EXPECT_EQ(first->getObject("pictures")->getValue<int>("waiting"), 0);
    // Status requests in a row share one camera call and one walk of the picture folder.
    writeFile(imagesFolder() + "/newer.jpg", std::string(250, 'y'));
    status();
    // The picture was written after the first request had walked the folder, so the remembered
    // count of 0 is expected although a file is there. Three status requests lead to a single
    // camera call.
    EXPECT_EQ(status()->getObject("pictures")->getValue<int>("waiting"), 0);
    EXPECT_EQ(camera_.requestCount(), 1u);
    EXPECT_EQ(camera_.lastRequest().path, "/api/get_learnmode");
}

// The route itself still succeeds; the failure is told only within the camera part, next to the
// port that was tried.
TEST_F(StatusRouteTest, ACameraThatDoesNotAnswerIsUnreachable) {
    const std::uint16_t closed = closedPort();
    pointCameraAt(closed);
    const auto camera = status()->getObject("camera");
    EXPECT_EQ(camera->getValue<int>("port"), closed);
    EXPECT_FALSE(camera->getValue<bool>("reachable"));
    EXPECT_EQ(camera->getValue<int>("code"), -6103);
}

// The monitoring stand-in in the developer layout (catalogue and device resources on 8081).
TEST_F(StatusRouteTest, MonitoringErrorWithoutTheSecretThenASuccessfulPass) {
    FakeMonitoringService::Options options;
    options.twoPorts = true;
    options.servicePort = FakeMonitoringService::kDeveloperServicePort;
    FakeMonitoringService service(options);
    const std::string wrongSecret = "not-the-station-secret";
    // Both rounds use the same settings apart from the secret, so the change in outcome can come
    // only from that.
    const auto settings = [&](const std::string& secret) {
        return R"({"monitoring_service_address":")" + service.address() + R"(","monitoring_service_port":")" +
               std::to_string(service.tokenPort()) + R"(","quorbal_monitoring_client_secret":")" + secret +
               R"(","quorbal_monitoring_device_id":")" + options.deviceId + R"(","monitoring_request_frequency":50})";
    };

    // Success here means that the settings were taken, not that the login worked.
    ASSERT_EQ(call("POST", "/api/agent/set_config", settings(wrongSecret)).body, R"({"code":0,"data":null})");
    Poco::JSON::Object::Ptr monitoring;
    // The last answer stays in monitoring, so the checks that follow look at the same snapshot
    // that ended the wait.
    ASSERT_TRUE(waitUntil([&] {
        monitoring = status()->getObject("monitoring");
        return !monitoring->isNull("lastError");
    }, 10s));
    EXPECT_FALSE(monitoring->getValue<bool>("connected"));
    EXPECT_TRUE(monitoring->isNull("lastPassAt"));
    EXPECT_FALSE(monitoring->isNull("lastErrorAt"));
    const std::string error = monitoring->getValue<std::string>("lastError");
    EXPECT_NE(error.find("auth"), std::string::npos) << error;
    // The message has to point to the login without repeating the secret, as anyone who reads the
    // status would see it.
    EXPECT_EQ(error.find(wrongSecret), std::string::npos) << error;

    ASSERT_EQ(call("POST", "/api/agent/set_config", settings(options.clientSecret)).body, R"({"code":0,"data":null})");
    ASSERT_TRUE(waitUntil([&] {
        monitoring = status()->getObject("monitoring");
        return !monitoring->isNull("lastPassAt");
    }, 10s));
    EXPECT_TRUE(monitoring->getValue<bool>("connected"));
    EXPECT_TRUE(monitoring->isNull("lastError")) << "a fresh worker after the change";
    // The moment itself cannot be foreseen, so only the length is compared: twenty characters for
    // date, T, time and Z.
    EXPECT_EQ(monitoring->getValue<std::string>("lastPassAt").size(), std::string("2026-12-14T09:00:00Z").size());
}

}  // namespace
}  // namespace quorbal::Testing
