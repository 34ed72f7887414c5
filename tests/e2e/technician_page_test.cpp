#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <set>

#include <Poco/Data/Session.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "browser_driver.h"
#include "build_constants.h"
#include "camera-sim/sim_packages.h"
#include "database.h"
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

namespace {

// Two recognitions the service refused for good, as the delivery sets them aside.
void keepRefusedRecognitions(const std::string& database) {
    Poco::Data::Session session = quorbal::Engine::Test::openDatabase(database);
    for (const char* row : {"41, 'refused-41', 'bad product code'", "42, 'refused-42', 'weight out of range'"}) {
        session << std::string("INSERT INTO rejected_recognitions (id, sid, reply_body, created_at, updated_at, "
                               "method_of_selection, position_relevance, product_code, product_category, product_name, "
                               "product_weight, response_time_ms, image_url, recognition_values, http_status, "
                               "http_reason, rejected_at) VALUES (") +
                       row +
                       ", CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 'recognition', 'top1', 1001, '', 'Apples', 0.5, 120, "
                       "NULL, '[]', 422, 'Unprocessable Entity', strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))",
            Poco::Data::Keywords::now;
    }
}

Poco::JSON::Object::Ptr cameraData(const std::string& route) {
    return parseObject(httpRequest(kAgentPort, "GET", route).body)->getObject("data");
}

bool movedBetween(const Poco::JSON::Array::Ptr& values, double low, double high) {
    if (!values) return false;
    for (const auto& value : *values)
        if (value.convert<double>() > low && value.convert<double>() < high) return true;
    return false;
}

double lastOf(const Poco::JSON::Array::Ptr& values) {
    return values && values->size() > 0 ? values->get(static_cast<unsigned>(values->size() - 1)).convert<double>() : -1;
}

}  // namespace

// A technician sets a station up from the page alone: the camera's area dragged on its picture, the
// clock, learn mode, a refused setting, a refused recognition sent again, templates exported and
// imported, the firmware upgraded, the log read, and all of it usable on a phone-sized screen.
TEST(TechnicianPage, AStationIsSetUpFromThePageAlone) {
    StationUnderTest station({}, 250);
    ASSERT_TRUE(station.agentReady());
    const std::string cameraPort = std::to_string(station.camera.port());
    ASSERT_EQ(httpRequest(kAgentPort, "POST", "/api/agent/set_config", R"({"device_port":")" + cameraPort + R"("})",
                          "application/json")
                  .body,
              R"({"code":0,"data":null})");
    const std::string database = station.home.path() + "/.local/share/QUORBAL/SightraAgent/service.db";
    keepRefusedRecognitions(database);
    // An area inside the picture, with room to move it up and left.
    ASSERT_EQ(parseObject(httpRequest(kAgentPort, "POST", "/api/set_calib",
                                      R"({"left":600,"top":400,"width":800,"height":500})", "application/json")
                              .body)
                  ->getValue<int>("code"),
              0);

    const std::filesystem::path artefacts = std::filesystem::path(SIGHTRA_BINARY_DIR) / "test-artefacts" / "technician_setup";
    std::filesystem::remove_all(artefacts);
    std::filesystem::create_directories(artefacts);
    const std::string scratch = makeScratchFolder("technician-setup");
    const std::string firmware = scratch + "/firmware-1.9.0.bin";
    writeFile(firmware, quorbal::CameraSim::makeFirmwarePackage("SIM-BOARD-A1", "1.9.0", "new firmware image"));
    const auto calibBefore = cameraData("/api/get_calib");

    Poco::JSON::Object task;
    task.set("url", "http://127.0.0.1:" + std::to_string(kAgentPort) + "/");
    task.set("peersDir", std::string(SIGHTRA_SOURCE_DIR) + "/tests/peers");
    task.set("profileDir", scratch + "/profile");
    task.set("shotsDir", artefacts.string());
    task.set("firmwareFile", firmware);
    task.set("downloadFile", scratch + "/exported.evo");
    task.set("retryId", 41);
    const auto shown = runBrowserDriver("technician_setup_driver.cjs", task);
    ASSERT_TRUE(shown);
    EXPECT_EQ(texts(shown->getArray("pageErrors")), std::vector<std::string>());
    EXPECT_EQ(shown->getValue<std::string>("landedAt"), "http://127.0.0.1:" + std::to_string(kAgentPort) + "/ui/");

    // The area drawn from get_calib, moved up and left, made smaller, and what the camera now holds.
    const auto before = shown->getObject("areaBefore");
    const auto moved = shown->getObject("areaMoved");
    const auto resized = shown->getObject("areaResized");
    EXPECT_EQ(before->getValue<int>("left"), calibBefore->getValue<int>("left"));
    EXPECT_EQ(before->getValue<int>("width"), calibBefore->getValue<int>("width"));
    EXPECT_LT(moved->getValue<int>("left"), before->getValue<int>("left"));
    EXPECT_LT(moved->getValue<int>("top"), before->getValue<int>("top"));
    EXPECT_EQ(moved->getValue<int>("width"), before->getValue<int>("width"));
    EXPECT_LT(resized->getValue<int>("width"), moved->getValue<int>("width"));
    EXPECT_LT(resized->getValue<int>("height"), moved->getValue<int>("height"));
    EXPECT_EQ(shown->getObject("calibSaved")->getValue<std::string>("kind"), "ok");
    const auto calibAfter = cameraData("/api/get_calib");
    for (const char* key : {"left", "top", "width", "height"})
        EXPECT_EQ(calibAfter->getValue<int>(key), resized->getValue<int>(key)) << "case: " << key;

    EXPECT_EQ(shown->getObject("checkCamera")->getValue<std::string>("kind"), "ok");
    EXPECT_NE(shown->getObject("checkCamera")->getValue<std::string>("text").find(
                  cameraData("/api/get_device_info")->getValue<std::string>("sn")),
              std::string::npos);
    EXPECT_EQ(shown->getObject("clock")->getValue<std::string>("kind"), "ok");
    EXPECT_EQ(shown->getObject("learnMode")->getValue<std::string>("kind"), "ok");
    EXPECT_EQ(cameraData("/api/get_learnmode")->getValue<int>("mode"), shown->getValue<bool>("learnModeChecked") ? 1 : 0);

    // The refused port: said beside its field, and the agent kept the one it had.
    EXPECT_EQ(shown->getObject("badSetting")->getValue<std::string>("kind"), "error");
    EXPECT_TRUE(shown->getValue<bool>("badSettingNoteShown"));
    EXPECT_NE(shown->getValue<std::string>("badSettingNote").find("port number from 1 to 65535"), std::string::npos);
    EXPECT_NE(shown->getValue<std::string>("badSettingMarked").find("refused"), std::string::npos);
    EXPECT_EQ(parseObject(httpRequest(kAgentPort, "POST", "/api/agent/get_config", R"({"keys":["device_port"]})").body)
                  ->getObject("data")
                  ->getValue<std::string>("device_port"),
              cameraPort);

    // Row 41 went back to the queue; 42 is still refused.
    EXPECT_EQ(shown->getObject("retried")->getValue<std::string>("kind"), "ok");
    EXPECT_EQ(texts(shown->getArray("rejectedLeft")), std::vector<std::string>{"42"});
    EXPECT_EQ(parseObject(httpRequest(kAgentPort, "GET", "/api/agent/rejected").body)->getObject("data")->getValue<int>("count"), 1);

    // Each long operation: its bar went through the way to the end, and the end is said in words.
    EXPECT_EQ(shown->getObject("exported")->getValue<std::string>("kind"), "ok");
    EXPECT_EQ(lastOf(shown->getArray("exportBar")), 100);
    EXPECT_NE(shown->getValue<std::string>("downloadName").find(".evo"), std::string::npos);
    EXPECT_GT(readFile(scratch + "/exported.evo").size(), 0u);
    EXPECT_EQ(shown->getObject("imported")->getValue<std::string>("kind"), "ok");
    EXPECT_NE(shown->getObject("imported")->getValue<std::string>("text").find("Import completed"), std::string::npos);
    EXPECT_TRUE(movedBetween(shown->getArray("importBar"), 0, 100)) << "the bar stood between start and end";
    EXPECT_EQ(lastOf(shown->getArray("importBar")), 100);
    EXPECT_EQ(shown->getObject("upgraded")->getValue<std::string>("kind"), "ok");
    EXPECT_NE(shown->getObject("upgraded")->getValue<std::string>("text").find("Upgrade completed"), std::string::npos);
    EXPECT_TRUE(movedBetween(shown->getArray("upgradeBar"), 0, 100)) << "the bar stood between start and end";
    EXPECT_EQ(lastOf(shown->getArray("upgradeBar")), 100);
    EXPECT_EQ(cameraData("/api/get_device_info")->getValue<std::string>("firmware"), "1.9.0");

    // The log panel at "warnings and errors" holds the agent's refusal of the port.
    for (const auto& level : texts(shown->getArray("logLevels")))
        EXPECT_TRUE(level == "warning" || level == "error" || level == "critical") << level;
    const auto logTexts = texts(shown->getArray("logTexts"));
    EXPECT_NE(std::find(logTexts.begin(), logTexts.end(),
                        "set_config refused, nothing saved: device_port (expected a port number from 1 to 65535, as text);"),
              logTexts.end());

    EXPECT_LE(shown->getValue<int>("narrowScrollWidth"), 360) << "overflowing: " << [&] {
        std::string names;
        for (const auto& name : texts(shown->getArray("narrowOverflowing"))) names += name + " ";
        return names;
    }();
    EXPECT_EQ(shown->getValue<int>("lostStatus"), 404);
    EXPECT_NE(shown->getValue<std::string>("lostText").find("No such page"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(artefacts / "page_360.png"));
    removeTree(scratch);
}
