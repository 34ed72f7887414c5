/*
 * Drives the agent from a web page of another origin in headless Chromium and checks the outcome
 * from outside the browser. The browser visits twice through one helper: first with an unlisted
 * origin, then with the same origin added to the allowed ones. What the page says it managed is
 * only half of each check; the settings text, the camera's command counters and the agent's log
 * supply the other half. The second visit must reuse the port of the first, because the port is
 * part of the origin that was listed.
 */
#include <gtest/gtest.h>

#include <string>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "browser_driver.h"
#include "http_exchange.h"
#include "log_reader.h"
#include "station_under_test.h"
#include "temp_home.h"

using namespace quorbal::Testing;

namespace {

// Throws on text that is not JSON and on JSON that is not an object, which ends the test as a
// failure.
Poco::JSON::Object::Ptr parseObject(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// The raw reply text serves as a snapshot: two calls compare equal only if no returned setting
// changed in between.
std::string allSettings() {
    return httpRequest(kAgentPort, "POST", "/api/agent/get_config", "{}").body;
}

// A page of another origin on this machine, opened in the station's browser.
Poco::JSON::Object::Ptr openForeignPage(const std::string& phase, int pagePort, const std::string& sid = {}) {
    // Each visit gets a new profile folder, so no browser state of the first visit carries over
    // into the second.
    const std::string profile = makeScratchFolder("chromium-profile");
    Poco::JSON::Object task;
    task.set("phase", phase);
    task.set("agent", "http://127.0.0.1:" + std::to_string(kAgentPort));
    task.set("pagePort", pagePort);
    task.set("sid", sid);
    task.set("peersDir", std::string(SIGHTRA_SOURCE_DIR) + "/tests/peers");
    task.set("profileDir", profile);
    const auto result = runBrowserDriver("foreign_page_driver.cjs", task);
    // The driver has been waited for by now, so the folder is no longer needed.
    removeTree(profile);
    return result;
}

}  // namespace

// The station's browser opens a page of another origin: whatever it sends, nothing changes and each
// refusal is logged; once its origin is listed it reads the camera routes, and still no settings.
TEST(ForeignPage, CannotDriveTheAgentAndAListedOneReadsTheCameraRoutesOnly) {
    StationUnderTest station;
    ASSERT_TRUE(station.agentReady());
    const std::string cameraPort = std::to_string(station.camera.port());
    ASSERT_EQ(httpRequest(kAgentPort, "POST", "/api/agent/set_config",
                          R"({"device_ip":"127.0.0.1","device_port":")" + cameraPort + R"("})", "application/json")
                  .body,
              R"({"code":0,"data":null})");
    // A real recognition, so that a feedback for it would count if it got through.
    const auto recognition = parseObject(httpRequest(kAgentPort, "GET", "/api/get_result").body);
    const std::string sid = recognition->getObject("data")->getValue<std::string>("sid");
    // Both snapshots are taken after the test's own set_config and get_result, so a later
    // difference can only come from the page.
    const std::string settingsBefore = allSettings();
    const std::size_t picturesBefore = station.camera.commandsRun("get_image");

    // Port 0 leaves the choice of port to the driver, which reports the one it used as pagePort.
    const auto attacked = openForeignPage("attack", 0, sid);
    ASSERT_TRUE(attacked);
    const auto tried = attacked->getObject("page");
    ASSERT_TRUE(tried);
    // These prove that the page did get its requests out; without them the unchanged state below
    // would also hold for a page that did nothing.
    EXPECT_EQ(tried->getValue<std::string>("setConfig"), "sent");
    EXPECT_EQ(tried->getValue<std::string>("reboot"), "posted");
    EXPECT_EQ(tried->getValue<std::string>("upgrade"), "posted");
    EXPECT_EQ(tried->getValue<std::string>("feedback"), "sent");
    EXPECT_EQ(tried->getValue<std::string>("picture"), "refused");

    EXPECT_EQ(allSettings(), settingsBefore);
    EXPECT_EQ(station.camera.commandsRun("reboot"), 0u);
    EXPECT_EQ(station.camera.commandsRun("offline_upgrade"), 0u);
    EXPECT_EQ(station.camera.commandsRun("result_feedback"), 0u);
    // Compared with the earlier count and not with zero, as the camera may have run this command
    // before the visit.
    EXPECT_EQ(station.camera.commandsRun("get_image"), picturesBefore);
    const auto status = parseObject(httpRequest(kAgentPort, "GET", "/api/agent/status").body);
    EXPECT_EQ(status->getObject("data")->getObject("queue")->getValue<int>("depth"), 0) << "no recognition queued";

    const int pagePort = attacked->getValue<int>("pagePort");
    const std::string origin = "http://127.0.0.1:" + std::to_string(pagePort);
    const std::string logs = station.home.logFolder();
    for (const char* route : {"/api/agent/set_config", "/api/reboot", "/api/offline_upgrade", "/api/result_feedback"})
        EXPECT_TRUE(logContains(std::string("Refused POST ") + route + " from 127.0.0.1: Origin " + origin +
                                    " is not allowed;",
                                logs))
            << "case: " << route;
    // This refusal rests on Sec-Fetch-Site instead of Origin: another port of the same host is
    // another origin but still the same site.
    EXPECT_TRUE(logContains("Refused GET /api/get_image from 127.0.0.1: sent by a page of another site "
                            "(Sec-Fetch-Site same-site);",
                            logs));

    ASSERT_EQ(httpRequest(kAgentPort, "POST", "/api/agent/set_config", R"({"allowed_origins":")" + origin + R"("})",
                          "application/json")
                  .body,
              R"({"code":0,"data":null})");
    // Taken anew, since listing the origin has itself changed the settings.
    const std::string settingsListed = allSettings();
    const auto listed = openForeignPage("listed", pagePort);
    ASSERT_TRUE(listed);
    // On any other port the page would have an unlisted origin, and the checks below would test
    // the wrong case.
    ASSERT_EQ(listed->getValue<int>("pagePort"), pagePort);
    const auto read = listed->getObject("page");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->getObject("deviceInfo")->getValue<int>("status"), 200);
    // The camera's reply travels as text inside the driver's JSON, so it is parsed a second time.
    const auto info = parseObject(read->getObject("deviceInfo")->getValue<std::string>("body"));
    EXPECT_EQ(info->getValue<int>("code"), 0) << "the page read the camera's reply";
    EXPECT_EQ(read->getValue<std::string>("setConfig"), "blocked");
    EXPECT_EQ(read->getValue<std::string>("getConfig"), "blocked");
    EXPECT_EQ(allSettings(), settingsListed);
    EXPECT_TRUE(logContains("Refused OPTIONS /api/agent/set_config from 127.0.0.1: Origin " + origin +
                                " may use the camera routes only;",
                            logs));
    EXPECT_TRUE(logContains(
        "Refused POST /api/agent/set_config from 127.0.0.1: Origin " + origin + " may use the camera routes only;",
        logs));
}
