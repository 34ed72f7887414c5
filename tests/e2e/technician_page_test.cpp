#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "browser_driver.h"
#include "build_constants.h"
#include "http_exchange.h"
#include "station_under_test.h"
#include "temp_home.h"
#include "ui_assets.h"

using namespace quorbal::Testing;
using namespace std::chrono_literals;

namespace {

Poco::JSON::Object::Ptr parseObject(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

std::vector<std::string> texts(const Poco::JSON::Array::Ptr& array) {
    std::vector<std::string> values;
    if (array)
        for (const auto& value : *array) values.push_back(value.convert<std::string>());
    return values;
}

// Runs the browser driver on a task and returns what the page showed.
Poco::JSON::Object::Ptr drivePage(const Poco::JSON::Object& task) {
    return runBrowserDriver("technician_page_driver.cjs", task);
}

}  // namespace

// A technician opens the page on the station, points the agent at its camera and monitoring service
// in the form, sees both turn green, checks the connection and runs a test recognition.
TEST(TechnicianPage, SettingsSavedInThePageBringTheCameraAndServiceUpAndARecognitionShowsItsPicture) {
    FakeMonitoringService::Options options;
    options.clientSecret = "typed-into-the-page-only";
    StationUnderTest station(options);
    ASSERT_TRUE(station.agentReady());
    const auto& camera = station.camera;
    const auto& serviceOptions = station.serviceOptions;
    auto& service = station.service;

    // The agent serves the page it was built with.
    for (const char* file : {"", "app.js"}) {
        const auto served = httpRequest(kAgentPort, "GET", std::string("/ui/") + file);
        const auto* asset = quorbal::Engine::Ui::findUiAsset(file);
        ASSERT_NE(asset, nullptr);
        EXPECT_EQ(served.status, 200) << "case: " << file;
        EXPECT_EQ(served.header("Content-Type"), asset->contentType) << "case: " << file;
        EXPECT_EQ(served.body, asset->bytes) << "case: " << file;
    }

    const std::string cameraPort = std::to_string(camera.port());
    Poco::JSON::Object settings;
    settings.set("device_port", cameraPort);
    settings.set("monitoring_service_address", service.address());
    settings.set("monitoring_service_port", std::to_string(service.tokenPort()));
    settings.set("monitoring_request_frequency", "200");
    settings.set("quorbal_monitoring_device_id", serviceOptions.deviceId);
    settings.set("quorbal_monitoring_client_secret", serviceOptions.clientSecret);

    const std::string profile = makeScratchFolder("chromium-profile");
    const std::filesystem::path artefacts = std::filesystem::path(SIGHTRA_BINARY_DIR) / "test-artefacts";
    std::filesystem::create_directories(artefacts);
    const std::string screenshot = (artefacts / "technician_page.png").string();
    std::filesystem::remove(screenshot);

    Poco::JSON::Object task;
    task.set("url", "http://127.0.0.1:" + std::to_string(kAgentPort) + "/ui/");
    task.set("peersDir", std::string(SIGHTRA_SOURCE_DIR) + "/tests/peers");
    task.set("profileDir", profile);
    task.set("screenshot", screenshot);
    task.set("settings", settings);
    task.set("secretKey", "quorbal_monitoring_client_secret");
    task.set("secret", serviceOptions.clientSecret);
    const auto shown = drivePage(task);
    removeTree(profile);
    ASSERT_TRUE(shown);

    EXPECT_EQ(texts(shown->getArray("pageErrors")), std::vector<std::string>());
    // The seeded camera port has no camera behind it: red first, green once the form named the simulator.
    EXPECT_EQ(shown->getValue<std::string>("cameraBefore"), "bad");
    EXPECT_EQ(shown->getValue<std::string>("cameraAfter"), "ok");
    // The red banner across the page says the same, and goes once the camera answers.
    EXPECT_TRUE(shown->getValue<bool>("bannerBefore"));
    EXPECT_FALSE(shown->getValue<bool>("bannerAfter"));
    EXPECT_EQ(shown->getValue<std::string>("versionShown"), std::string("version ") + APP_VERSION);
    // A new service address without its secret is not sent: the page asks for the secret again.
    EXPECT_EQ(shown->getObject("saveWithoutSecret")->getValue<std::string>("kind"), "error");
    EXPECT_NE(shown->getObject("saveWithoutSecret")->getValue<std::string>("text").find("quorbal_monitoring_client_secret"),
              std::string::npos);
    EXPECT_EQ(shown->getValue<std::string>("secretFieldNeeded"), "true");
    EXPECT_EQ(shown->getValue<std::string>("focusedField"), "setting-quorbal_monitoring_client_secret");
    EXPECT_EQ(shown->getValue<std::string>("secretFieldNeededOnceTyped"), "false");
    EXPECT_EQ(shown->getObject("save")->getValue<std::string>("kind"), "ok");
    EXPECT_EQ(shown->getValue<std::string>("monitoringAfter"), "ok");
    EXPECT_EQ(shown->getObject("checkConnection")->getValue<std::string>("kind"), "ok");

    // What the form saved is what the agent now holds.
    const auto stored = parseObject(httpRequest(kAgentPort, "POST", "/api/agent/get_config",
                                                R"({"keys":["device_port","monitoring_service_port"]})")
                                        .body)
                            ->getObject("data");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->getValue<std::string>("device_port"), cameraPort);
    EXPECT_EQ(stored->getValue<std::string>("monitoring_service_port"), std::to_string(service.tokenPort()));
    EXPECT_EQ(shown->getObject("settingsAfterReload")->getValue<std::string>("device_port"), cameraPort);
    // The secret typed into the page reached the service's login, and the page never shows it back.
    const auto login = service.waitForRequest(
        [](const ServiceRequest& request) { return request.route == MonitoringRoute::Token; }, 1s);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->formField("client_secret"), serviceOptions.clientSecret);
    EXPECT_EQ(shown->getValue<std::string>("secretFieldAfterSave"), "");
    EXPECT_EQ(shown->getValue<std::string>("secretFieldAfterReload"), "");
    EXPECT_FALSE(shown->getValue<bool>("pageShowsSecret"));

    // The test recognition: the camera's candidates, all items the camera knows, and its decoded picture.
    EXPECT_EQ(shown->getObject("recognition")->getValue<std::string>("kind"), "ok");
    const auto candidates = texts(shown->getArray("candidates"));
    ASSERT_FALSE(candidates.empty());
    std::set<std::string> known;
    const auto items = parseObject(httpRequest(kAgentPort, "GET", "/api/get_item_list").body)->getArray("data");
    ASSERT_TRUE(items);
    for (size_t i = 0; i < items->size(); ++i) known.insert(items->getObject(i)->getValue<std::string>("id"));
    for (const auto& id : candidates) EXPECT_EQ(known.count(id), 1u) << "candidate " << id;
    const auto picture = shown->getObject("picture");
    EXPECT_TRUE(picture->getValue<bool>("complete"));
    EXPECT_GT(picture->getValue<int>("naturalWidth"), 0);
    EXPECT_GT(picture->getValue<int>("naturalHeight"), 0);

    // The recognition, once confirmed by the point of sale, is today's bar of the chart.
    EXPECT_EQ(shown->getValue<std::string>("feedback"), R"({"code":0,"data":null})");
    EXPECT_EQ(shown->getValue<int>("todayCount"), 1);
    EXPECT_EQ(shown->getObject("secondRecognition")->getValue<std::string>("kind"), "ok");

    // The screenshot stays in the build folder as the test's artefact.
    const std::string png = readFile(screenshot);
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
}
