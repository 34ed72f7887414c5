/*
 * Drives a running agent over HTTP through its local routes, with the station's camera and
 * monitoring service behind it. One long test carries state from step to step: settings lead to a
 * login, a recognition yields the ids that a table of calls sends back, and a template added in
 * that table is exported, downloaded and imported later. The order therefore matters, and the
 * calls that clear, reset and reboot the camera wait until no later step needs its contents.
 * Polling covers work that may go on after the agent has replied. A signal ends the agent, and its
 * exit code is the last check.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "camera-sim/sim_packages.h"
#include "http_exchange.h"
#include "station_under_test.h"
#include "wait_until.h"

using namespace quorbal::Testing;
using namespace std::chrono_literals;

namespace {

// Throws when the body is not a JSON object or has no "code", which ends the test with an
// exception and not with a mismatch. A caller that may meet an empty body has to check for it
// first.
int replyCode(const HttpReply& reply) {
    const auto object = Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>();
    return object->getValue<int>("code");
}

// Puts the bytes into a form of one part. Each delimiter line is the boundary with two leading
// dashes, and the last one also ends in two dashes to close the form. The CRLF after the bytes
// belongs to the delimiter, so the package arrives without it. A std::string carries zero bytes,
// so binary packages pass whole, but bytes that held the delimiter itself would cut the part
// short.
std::string multipart(const std::string& bytes) {
    return "--TourBoundary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"package\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" +
           bytes + "\r\n--TourBoundary--\r\n";
}

// The boundary stands here without the leading dashes and has to match the text in multipart(), or
// the receiver finds no part.
const std::string kMultipart = "multipart/form-data; boundary=TourBoundary";

// One row of the tour: what to send and which code to expect. The HTTP status is not stored, since
// the loop derives it from the code.
struct Call {
    std::string method;
    std::string target;
    std::string body;
    int code;  // expected "code" of the 200 reply
};

}  // namespace

// Every route of the local API once, on the real agent beside the camera simulator and the monitoring
// stand-in. Each reply is recorded; the description check of the run matches them against docs/openapi.yaml.
TEST(LocalApiTour, EveryRouteAnswersTheRealAgent) {
    StationUnderTest station;
    ASSERT_TRUE(station.agentReady());
    auto& camera = station.camera;
    auto& service = station.service;
    const auto& serviceOptions = station.serviceOptions;
    auto& agent = station.agent;

    // The camera and service ports are asked of the running station and travel as JSON strings,
    // while the request frequency is a plain number.
    const std::string settings = R"({"device_ip":"127.0.0.1","device_port":")" + std::to_string(camera.port()) +
                                 R"(","monitoring_service_address":")" + service.address() +
                                 R"(","monitoring_service_port":")" + std::to_string(service.tokenPort()) +
                                 R"(","monitoring_request_frequency":100,"quorbal_monitoring_client_secret":")" +
                                 serviceOptions.clientSecret + R"(","quorbal_monitoring_device_id":")" +
                                 serviceOptions.deviceId + R"("})";
    ASSERT_EQ(httpRequest(kAgentPort, "POST", "/api/agent/set_config", settings, "application/json").body,
              R"({"code":0,"data":null})");
    // The reply to set_config does not prove a login, so check_connect is polled until its code is
    // 0. The registry calls in the table are relayed with the agent's token and the metrics check
    // expects a connection; both could fail if the tour went on earlier.
    ASSERT_TRUE(waitUntil([] { return replyCode(httpRequest(kAgentPort, "GET", "/api/agent/check_connect")) == 0; },
                          30s, 50ms))
        << "the agent did not log in to the monitoring stand-in";

    // Runs before the table is built, because the result_feedback row names the session and an
    // item of this very recognition. The item's id also serves as the productCode of a statistics
    // row.
    const auto recognition = httpRequest(kAgentPort, "GET", "/api/get_result");
    ASSERT_EQ(replyCode(recognition), 0) << recognition.body;
    const auto result = Poco::JSON::Parser().parse(recognition.body).extract<Poco::JSON::Object::Ptr>()->getObject("data");
    const std::string sid = result->getValue<std::string>("sid");
    const std::string chosen = result->getArray("items")->getObject(0)->getValue<std::string>("id");

    // Rows run from top to bottom and some lean on earlier ones: tour-device is created, renamed
    // and deleted in that order, and template 1001 is added here for the export further down. Rows
    // with a negative code send what the agent is expected to refuse, such as the port "80a" or
    // the log level "shout"; the last one asks for a device that this tour does not create.
    const std::vector<Call> calls = {
        {"POST", "/api/add_item_template", R"({"id":"1001"})", 0},
        {"POST", "/api/get_item_template_list", R"({"id":"1001"})", 0},
        {"GET", "/api/get_item_list", "", 0},
        {"POST", "/api/set_sync_normal", R"({"upload":true,"download":false})", 0},
        {"POST", "/api/set_sync_master", R"({"upload":true,"download":true})", 0},
        {"POST", "/api/set_sync_slave", R"({"upload":true,"download":true,"masterIP":"127.0.0.1"})", 0},
        {"POST", "/api/manual_sync", "", 0},
        {"GET", "/api/get_sync_status", "", 0},
        {"POST", "/api/get_sync_limit", "", 0},
        {"POST", "/api/set_sync_limit", R"({"limit":5})", 0},
        {"POST", "/api/set_sold_out_limit", R"({"day":3})", 0},
        {"POST", "/api/set_predict_speed", R"({"speed":"fast"})", 0},
        {"POST", "/api/set_max_result", R"({"num":5})", 0},
        {"POST", "/api/result_feedback",
         R"({"sid":")" + sid + R"(","id":")" + chosen + R"(","method_of_selection":"recognition"})", 0},
        {"POST", "/api/set_time", R"({"sec":1700000000,"usec":0})", 0},
        {"GET", "/api/get_device_info", "", 0},
        {"POST", "/api/set_extra_info", R"({"store_name":"Corner","store_id":"7","store_dep":"fruit"})", 0},
        {"GET", "/api/get_extra_info", "", 0},
        {"POST", "/api/set_calib", R"({"top":1,"left":2,"height":300,"width":400})", 0},
        {"GET", "/api/get_calib", "", 0},
        {"POST", "/api/set_learnmode", R"({"mode":0})", 0},
        {"GET", "/api/get_learnmode", "", 0},
        {"GET", "/api/get_board_info", "", 0},
        {"POST", "/api/enable_internet_once", "", 0},
        {"GET", "/api/import_template_status", "", 0},
        {"GET", "/api/offline_upgrade_status", "", 0},
        {"POST", "/api/agent/get_config", R"({"keys":["device_ip","quorbal_monitoring_client_secret"]})", 0},
        {"GET", "/api/agent/status", "", 0},
        {"GET", "/api/agent/log?level=warning", "", 0},
        {"GET", "/api/agent/log?level=shout", "", -6200},
        {"POST", "/api/agent/set_config", R"({"device_port":"80a"})", -6200},
        {"GET", "/api/agent/rejected", "", 0},
        {"POST", "/api/agent/retry_rejected", "{}", 0},
        {"POST", "/api/agent/retry_rejected", R"({"ids":"all"})", -6200},
        {"POST", "/api/agent/get_statistic", R"({"requestType":"DAYS"})", 0},
        {"POST", "/api/agent/get_statistic", R"({"requestType":"MONTHS","productCode":")" + chosen + R"("})", 0},
        // route-level failures are replied 200 with their code
        {"POST", "/api/delete_item", "{}", -6200},
        {"POST", "/api/agent/get_statistic", "{}", -6200},
        // the monitoring service's registry, relayed with the agent's token
        {"GET", "/api/monitoring/stores?page=1", "", 0},
        {"GET", "/api/monitoring/stores/types", "", 0},
        {"GET", "/api/monitoring/stores/departments", "", 0},
        {"GET", "/api/monitoring/stores/regions", "", 0},
        {"GET", "/api/monitoring/devices", "", 0},
        {"POST", "/api/monitoring/devices", R"({"id":"tour-device","name":"till 2"})", 0},
        {"POST", "/api/monitoring/devices/data", R"({"device_ids":["station-1"]})", 0},
        {"GET", "/api/monitoring/devices/models", "", 0},
        {"POST", "/api/monitoring/devices/models", R"({"name":"tour model"})", 0},
        {"GET", "/api/monitoring/devices/station-1", "", 0},
        {"PATCH", "/api/monitoring/devices/tour-device", R"({"name":"till 3"})", 0},
        {"GET", "/api/monitoring/devices/station-1/attributes", "", 0},
        {"DELETE", "/api/monitoring/devices/tour-device", "", 0},
        {"GET", "/api/monitoring/devices/no-such-device", "", -6207},
    };
    for (const auto& call : calls) {
        const auto reply = httpRequest(kAgentPort, call.method, call.target, call.body, "application/json");
        // Of the codes in the table only -6207 shows in the HTTP status: the unknown device
        // expects 404 with -6207 in the body, while a bad log level expects 200 with -6200.
        const int expectedStatus = call.code == -6207 ? 404 : 200;
        EXPECT_EQ(reply.status, expectedStatus) << call.method << " " << call.target << ": " << reply.body;
        // replyCode() throws on an empty body, which would end the tour at that row. Such a reply
        // is judged by its status alone.
        if (reply.status != 0 && !reply.body.empty()) {
            EXPECT_EQ(replyCode(reply), call.code) << call.method << " " << call.target << ": " << reply.body;
        }
    }

    // The redirect is checked as it arrives: httpRequest() hands back the 302 and its Location and
    // does not go on to the target.
    const auto toPage = httpRequest(kAgentPort, "GET", "/ui");
    EXPECT_EQ(toPage.status, 302);
    EXPECT_EQ(toPage.header("Location"), "/ui/");
    const auto lost = httpRequest(kAgentPort, "GET", "/ui/no-such-file.js");
    EXPECT_EQ(lost.status, 404);
    EXPECT_NE(lost.body.find("No such page"), std::string::npos) << lost.body;

    const auto metrics = httpRequest(kAgentPort, "GET", "/api/agent/metrics");
    EXPECT_EQ(metrics.status, 200);
    // The line breaks on both sides pin a whole line of the metrics text. Without the last one a
    // value of 10 would match too, and without the first a longer name with the same ending would.
    EXPECT_NE(metrics.body.find("\nsightra_monitoring_connected 1\n"), std::string::npos) << metrics.body;

    // The agent's own view of the same moment.
    const auto status = httpRequest(kAgentPort, "GET", "/api/agent/status");
    const auto health = Poco::JSON::Parser().parse(status.body).extract<Poco::JSON::Object::Ptr>()->getObject("data");
    // getObject() gives null when "data" is absent, and this assertion stops the test before the
    // lines below dereference it.
    ASSERT_TRUE(health) << status.body;
    EXPECT_TRUE(health->getObject("camera")->getValue<bool>("reachable")) << status.body;
    EXPECT_TRUE(health->getObject("monitoring")->getValue<bool>("connected")) << status.body;

    // Export a package, fetch it through the download route and import it again.
    ASSERT_EQ(replyCode(httpRequest(kAgentPort, "POST", "/api/export_template", R"({"ids":["1001"]})",
                                    "application/json")),
              0);
    // Declared outside the lambda so that the name found by the last poll is still there for the
    // download.
    std::string filename;
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto status = httpRequest(kAgentPort, "GET", "/api/export_template_status");
            const auto object = Poco::JSON::Parser().parse(status.body).extract<Poco::JSON::Object::Ptr>();
            // The export counts as ready once its status carries a file name. Until then
            // optValue() falls back to an empty string and the polling goes on. The name is read
            // from the top level of the reply, not from a "data" object.
            filename = object->optValue<std::string>("filename", "");
            return !filename.empty();
        },
        20s, 50ms));
    const auto package = httpRequest(kAgentPort, "GET", "/download/" + filename);
    // The bytes go straight into the import below, so a failed or empty download ends the test
    // here.
    ASSERT_EQ(package.status, 200);
    ASSERT_FALSE(package.body.empty());
    EXPECT_EQ(httpRequest(kAgentPort, "POST", "/api/import_template", multipart(package.body), kMultipart).body,
              R"({"code":0,"data":null})");
    EXPECT_EQ(httpRequest(kAgentPort, "GET", "/download/no-such-package").status, 404);

    const auto image = httpRequest(kAgentPort, "GET", "/api/get_image");
    EXPECT_EQ(image.status, 200);
    // FF D8 is the marker that opens a JPEG. On an empty body substr(0, 2) gives an empty string,
    // so a missing image fails the comparison without throwing.
    EXPECT_EQ(image.body.substr(0, 2), std::string("\xFF\xD8"));

    const std::string firmware = quorbal::CameraSim::makeFirmwarePackage("SIM-BOARD-A1", "9.9.9", "image");
    EXPECT_EQ(httpRequest(kAgentPort, "POST", "/api/offline_upgrade", multipart(firmware), kMultipart).body,
              R"({"code":0,"data":null})");
    // Either word ends the wait, so the test does not tell the two outcomes apart. It also holds
    // the calls below back until the upgrade status has reported one of them.
    ASSERT_TRUE(waitUntil(
        [] {
            const auto status = httpRequest(kAgentPort, "GET", "/api/offline_upgrade_status");
            return status.body.find("completed") != std::string::npos || status.body.find("board") != std::string::npos;
        },
        20s, 50ms));

    // Last, what changes the camera as a whole.
    for (const char* target : {"/api/delete_item_template", "/api/delete_item"}) {
        // target is a plain pointer, so it is wrapped in a string to compare the text and not the
        // addresses.
        const std::string body = std::string(target) == "/api/delete_item" ? R"({"id":"1002"})" : R"({"id":"1001","sid":"unknown"})";
        const auto reply = httpRequest(kAgentPort, "POST", target, body, "application/json");
        // Only the status is checked; the code inside the reply is left open, as the template call
        // names the session "unknown".
        EXPECT_EQ(reply.status, 200) << target;
    }
    // Reboot comes last so that the other two calls do not depend on a camera that is coming back
    // up.
    for (const char* target : {"/api/clear_all_template", "/api/reset_device", "/api/reboot"})
        EXPECT_EQ(httpRequest(kAgentPort, "POST", target).body, R"({"code":0,"data":null})") << target;

    // Requests that match no route, and an unmapped failure.
    EXPECT_EQ(httpRequest(kAgentPort, "GET", "/api/set_time").status, 404);
    // The table has set_calib answer 200 to a valid body, so the 500 here is due to text that does
    // not parse.
    EXPECT_EQ(httpRequest(kAgentPort, "POST", "/api/set_calib", "{not json", "application/json").status, 500);

    // Exit code 0 within 30 seconds means that the agent handled the signal and ended by itself; a
    // process killed by SIGTERM would not report 0.
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(30s), std::optional<int>(0));
}
