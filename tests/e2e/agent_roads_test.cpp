#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "http_exchange.h"
#include "log_reader.h"
#include "s3rver_process.h"
#include "station_settings.h"
#include "station_under_test.h"
#include "temp_home.h"

using namespace quorbal::Testing;
using namespace std::chrono_literals;

namespace {

Poco::JSON::Object::Ptr parseObject(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

}  // namespace

// The real agent beside the camera, the monitoring service and the file storage: a request relayed to
// the camera, a recognition recorded and delivered with its picture, a remote task run and confirmed.
TEST(AgentRoads, PointOfSaleRecognitionReachesTheServiceWithItsPictureAndATaskIsConfirmed) {
    StationUnderTest station;
    S3rverProcess storage;
    ASSERT_TRUE(station.agentReady());
    auto& camera = station.camera;
    auto& service = station.service;
    const auto& serviceOptions = station.serviceOptions;
    auto& agent = station.agent;
    const std::string logs = station.home.logFolder();

    // A technician points the station at its camera, service and storage.
    const auto saved = httpRequest(kAgentPort, "POST", "/api/agent/set_config",
                                   stationSettings(camera.port(), service, serviceOptions, storage), "application/json");
    ASSERT_EQ(saved.body, R"({"code":0,"data":null})");

    // The point-of-sale road.
    const auto result = httpRequest(kAgentPort, "GET", "/api/get_result");
    ASSERT_EQ(result.status, 200);
    const auto data = parseObject(result.body)->getObject("data");
    ASSERT_TRUE(data) << result.body;
    const std::string sid = data->getValue<std::string>("sid");
    const std::string chosen = data->getArray("items")->getObject(1)->getValue<std::string>("id");
    const auto feedback = httpRequest(kAgentPort, "POST", "/api/result_feedback",
                                      R"({"sid":")" + sid + R"(","id":")" + chosen +
                                          R"(","method_of_selection":"recognition"})",
                                      "application/json");
    ASSERT_EQ(feedback.body, R"({"code":0,"data":null})");

    // The monitoring loop delivers it with the picture it stored.
    ASSERT_TRUE(service.waitForCount(MonitoringRoute::PostRecognition, 1, 30s));
    const auto recognition = service.recognitions().front();
    EXPECT_EQ(recognition->getValue<std::string>("recognition_session"), sid);
    EXPECT_EQ(recognition->getValue<std::string>("position_relevance"), "top2");
    const std::string imageUrl = recognition->getValue<std::string>("recognition_image_url");
    const std::string key = "QuorbalMonitoring/RecognitionModules/" + serviceOptions.deviceId + "/Images/" + sid + ".jpg";
    EXPECT_NE(imageUrl.find(key), std::string::npos) << imageUrl;
    EXPECT_TRUE(std::filesystem::exists(storage.directory() + "/" + storage.bucket() + "/" + key + "._S3rver_object"));

    // A remote task runs against the camera and is confirmed with the local reply.
    service.enqueueTask("41", "exec_command", R"({"kind":"camera","cmd":"get_calib","args":{}})");
    ASSERT_TRUE(service.waitForCount(MonitoringRoute::ConfirmTask, 1, 30s));
    const auto confirmation = parseObject(service.reports().back().body);
    EXPECT_EQ(confirmation->getObject("value")->getValue<int>("code"), 0);
    EXPECT_TRUE(confirmation->getObject("value")->getObject("data")->has("width"));

    // Check_connect sees the login; then Exit in order.
    EXPECT_EQ(httpRequest(kAgentPort, "GET", "/api/agent/check_connect").body, R"({"code":0,"data":null})");
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.waitForExit(30s), std::optional<int>(0));
    EXPECT_TRUE(logContains("Shutdown complete", logs));
    // No secret in the log: client secret, storage login and password, tokens.
    std::vector<std::string> secrets = {serviceOptions.clientSecret, S3rverProcess::kAccessKey,
                                        S3rverProcess::kSecretKey};
    for (const auto& token : service.issuedAccessTokens()) secrets.push_back(token);
    for (const auto& message : logMessages(logs))
        for (const auto& secret : secrets) EXPECT_EQ(message.find(secret), std::string::npos) << message;
}
