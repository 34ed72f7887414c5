#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "camera-sim/camera_sim_server.h"
#include "monitoring_proxy_fixture.h"
#include "wait_until.h"

namespace quorbal::Testing {
namespace {

using namespace std::chrono_literals;
using Route = MonitoringRoute;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Walks every row through the same round trip: script the service's answer, call the local route,
// then check the relayed reply and the single request that went out. The rows also pin routing by
// method: POST to devices/data is the attribute listing, while GET to the same path is a device
// lookup with the id "data".
TEST_F(MonitoringProxyTest, EachRouteReachesItsServiceRequestAndRelaysTheReply) {
    struct Row {
        std::string method;
        std::string target;  // local path and query
        std::string body;
        Route route;
        std::string servicePath;  // as sent
        // Compared decoded, so that q=a%26b must arrive as one pair ("q", "a&b") and not be split
        // at the ampersand into two.
        Pairs query;              // decoded, as the service received them
        std::string deviceId;     // decoded, as the service received it
    };
    // The members are deliberately out of alphabetical order, at both levels. If the proxy parsed
    // and rewrote the body with sorted keys, the comparison with row.body below would fail.
    const std::string object = R"({"b":1,"a":{"y":2,"x":3}})";
    const std::vector<Row> rows = {
        {"GET", "/api/monitoring/stores?page=2", "", Route::Stores, "/v1/stores", {{"page", "2"}}, ""},
        {"GET", "/api/monitoring/stores/", "", Route::Stores, "/v1/stores", {}, ""},
        {"GET", "/api/monitoring/stores/types?size=1&page=3", "", Route::StoreTypes, "/v1/stores/types",
         {{"size", "1"}, {"page", "3"}}, ""},
        {"GET", "/api/monitoring/stores/departments", "", Route::StoreDepartments, "/v1/stores/departments", {}, ""},
        {"GET", "/api/monitoring/stores/regions", "", Route::StoreRegions, "/v1/stores/regions", {}, ""},
        {"GET", "/api/monitoring/devices?q=a%26b", "", Route::DeviceList, "/v1/devices", {{"q", "a&b"}}, ""},
        {"POST", "/api/monitoring/devices", object, Route::CreateDevice, "/v1/devices", {}, ""},
        {"POST", "/api/monitoring/devices/data", object, Route::DeviceAttributesList, "/v1/devices/data", {}, ""},
        {"GET", "/api/monitoring/devices/models", "", Route::DeviceModels, "/v1/devices/models", {}, ""},
        {"POST", "/api/monitoring/devices/models", object, Route::CreateDeviceModel, "/v1/devices/models", {}, ""},
        {"GET", "/api/monitoring/devices/station-1?x=1", "", Route::DeviceInfo, "/v1/devices/station-1",
         {{"x", "1"}}, "station-1"},
        {"GET", "/api/monitoring/devices/data", "", Route::DeviceInfo, "/v1/devices/data", {}, "data"},
        {"PATCH", "/api/monitoring/devices/models", object, Route::UpdateDevice, "/v1/devices/models", {}, "models"},
        {"DELETE", "/api/monitoring/devices/abc%20def", "", Route::DeleteDevice, "/v1/devices/abc%20def", {},
         "abc def"},
        {"GET", "/api/monitoring/devices/7/attributes", "", Route::DeviceAttributes, "/v1/devices/7/attributes", {},
         "7"},
        // The id stays one segment of the service path.
        {"GET", "/api/monitoring/devices/a%2F..%2Fstores%3Fx", "", Route::DeviceInfo, "/v1/devices/a%2F..%2Fstores%3Fx",
         {}, "a/../stores?x"},
    };
    // The two creation routes count as successful only with 201; the other routes in the table are
    // answered with 200.
    const std::map<Route, int> created = {{Route::CreateDevice, 201}, {Route::CreateDeviceModel, 201}};
    for (const Row& row : rows) {
        const std::string name = row.method + " " + row.target;
        const int status = created.count(row.route) != 0 ? 201 : 200;
        // The answer names the path of its own row, so a reply that belongs to another row cannot
        // pass. Its keys are unsorted on purpose: "seen" comes before "a", and "d" before "c".
        const std::string answer = R"({"seen":")" + row.servicePath + R"(","a":[1,{"d":1,"c":2}]})";
        // Clearing for each row lets the size check and sent[0] below speak about this row's
        // request alone.
        service_.clearRequests();
        service_.scriptNext(row.route, FakeMonitoringService::reply(status, answer));

        const HttpReply reply = call(row.method, row.target, row.body);
        // The local status is 200 even where the service said 201, since a successful creation is
        // folded into the common success reply.
        EXPECT_EQ(reply.status, 200) << "case: " << name;
        EXPECT_EQ(reply.header("Content-Type"), "application/json") << "case: " << name;
        // Replies, unlike request bodies, come back with their members sorted: {"d":1,"c":2} turns
        // into {"c":2,"d":1} and "a" moves ahead of "seen". Array order stays as it was.
        EXPECT_EQ(reply.body, R"({"code":0,"data":{"a":[1,{"c":2,"d":1}],"seen":")" + row.servicePath + R"("}})")
            << "case: " << name;
        const auto sent = catalogueRequests();
        // ASSERT, because the checks after it index sent[0]. More than one entry would mean that
        // the call was repeated.
        ASSERT_EQ(sent.size(), 1u) << "case: " << name;
        EXPECT_EQ(sent[0].method, row.method) << "case: " << name;
        EXPECT_EQ(sent[0].port, FakeMonitoringService::kDeveloperServicePort) << "case: " << name;
        EXPECT_EQ(sent[0].path, row.servicePath) << "case: " << name;
        EXPECT_EQ(sent[0].route, row.route) << "case: " << name;
        EXPECT_EQ(sent[0].query, row.query) << "case: " << name;
        EXPECT_EQ(sent[0].deviceId, row.deviceId) << "case: " << name;
        EXPECT_EQ(sent[0].body, row.body) << "case: " << name << ": member order kept";
        // The service must see the token it issued last, so a stale or missing bearer token fails
        // the row.
        EXPECT_EQ(sent[0].bearerToken(), service_.lastAccessToken()) << "case: " << name;
    }
}

// Three outcomes are told apart. An object reply with a status the route does not expect is
// relayed with code -6207 and the service's status; a reply that is not a JSON object ends in 500
// with an empty body; a request body that is not a JSON object gives the same 500 before anything
// is sent.
TEST_F(MonitoringProxyTest, FailureRepliesFollowTheServiceOrEndIn500WithoutBody) {
    struct Row {
        const char* name;
        std::string method;
        std::string target;
        std::string body;
        Route route;
        // Empty for the rows whose request must stop locally; there is no service answer to script
        // for them.
        std::optional<ScriptedReply> scripted;
        int status;
        std::string reason;     // checked when not empty
        std::string localBody;  // exact
        size_t sent;            // catalogue requests the service saw
    };
    // Takes the reply by value, so the changed reason stays with the copy that goes into the row.
    const auto withReason = [](ScriptedReply reply, const std::string& reason) {
        reply.reason = reason;
        return reply;
    };
    auto hangUp = FakeMonitoringService::reply(200, "{}");
    // Status 200 with an object would be a success on this route, so the 500 expected for it can
    // only come from the dropped connection.
    hangUp.hangUp = true;
    // Two rows show that the HTTP status alone does not mean success: a creation answered 200 and
    // a listing answered 201 both keep their status but carry code -6207. The HTML row answers 502
    // and still ends in 500, because there is no object to relay.
    const std::vector<Row> rows = {
        {"401 relayed", "GET", "/api/monitoring/stores", "", Route::Stores,
         FakeMonitoringService::reply(401, R"({"message": "unauthorized"})"), 401, "Unauthorized",
         R"({"code":-6207,"data":{"message":"unauthorized"}})", 1},
        {"own reason copied", "DELETE", "/api/monitoring/devices/x", "", Route::DeleteDevice,
         withReason(FakeMonitoringService::reply(409, R"({"z":0,"a":1})"), "Still In Use"), 409, "Still In Use",
         R"({"code":-6207,"data":{"a":1,"z":0}})", 1},
        {"creation answered 200", "POST", "/api/monitoring/devices", "{}", Route::CreateDevice,
         FakeMonitoringService::reply(200, "{}"), 200, "", R"({"code":-6207,"data":{}})", 1},
        {"listing answered 201", "GET", "/api/monitoring/devices", "", Route::DeviceList,
         FakeMonitoringService::reply(201, "{}"), 201, "", R"({"code":-6207,"data":{}})", 1},
        {"array reply", "GET", "/api/monitoring/stores/types", "", Route::StoreTypes,
         FakeMonitoringService::reply(200, "[1,2]"), 500, "", "", 1},
        {"empty reply", "GET", "/api/monitoring/devices/models", "", Route::DeviceModels,
         FakeMonitoringService::reply(200, ""), 500, "", "", 1},
        {"HTML reply", "GET", "/api/monitoring/devices/7", "", Route::DeviceInfo,
         FakeMonitoringService::reply(502, "<html><body>Bad Gateway</body></html>", "text/html"), 500, "", "", 1},
        {"truncated JSON reply", "GET", "/api/monitoring/devices/7/attributes", "", Route::DeviceAttributes,
         FakeMonitoringService::reply(200, R"({"items":[1,)"), 500, "", "", 1},
        {"connection closed without reply", "GET", "/api/monitoring/stores/regions", "", Route::StoreRegions, hangUp,
         500, "", "", 1},
        {"request body an array", "POST", "/api/monitoring/devices", "[1]", Route::CreateDevice, std::nullopt, 500,
         "", "", 0},
        {"request body not JSON", "PATCH", "/api/monitoring/devices/7", "{name", Route::UpdateDevice, std::nullopt,
         500, "", "", 0},
        {"request body empty", "POST", "/api/monitoring/devices/models", "", Route::CreateDeviceModel, std::nullopt,
         500, "", "", 0},
    };
    for (const Row& row : rows) {
        service_.clearRequests();
        if (row.scripted) service_.scriptNext(row.route, *row.scripted);
        const HttpReply reply = call(row.method, row.target, row.body);
        EXPECT_EQ(reply.status, row.status) << "case: " << row.name;
        // Rows with an empty reason leave the reason phrase open; the status is still compared.
        if (!row.reason.empty()) {
            EXPECT_EQ(reply.reason, row.reason) << "case: " << row.name;
        }
        EXPECT_EQ(reply.body, row.localBody) << "case: " << row.name;
        // Zero here shows that a malformed request body was stopped locally, which the 500 alone
        // could not tell from a failure of the service.
        EXPECT_EQ(catalogueRequests().size(), row.sent) << "case: " << row.name;
        // Keeps one row's script from answering a later row or the plain request after the loop.
        service_.clearOverrides();
    }
    // Nothing was left stuck: the next request is served normally.
    EXPECT_EQ(call("GET", "/api/monitoring/devices/station-1").status, 200);
}

// Request threads keep using the worker's catalogue while set_config replaces the worker.
TEST_F(MonitoringProxyTest, RebuildingMonitoringUnderRunningProxyRequestsIsSafe) {
    // Written by this thread and read by both callers; the two counters go the other way. They are
    // atomic because no lock is shared between them.
    std::atomic<bool> done{false};
    std::atomic<int> served{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i) {
        // Each caller sends requests back to back, so replacements are likely to fall in the
        // middle of a call. Results are only counted here and judged after the join.
        callers.emplace_back([&] {
            while (!done) {
                const HttpReply reply = call("GET", "/api/monitoring/devices/station-1");
                // A worker installed a moment ago may not be started yet (its clients still point nowhere,
                // 500) or may not hold its token yet (the service refuses it, 401).
                const bool fine =
                    (reply.status == 200 && reply.body.rfind(R"({"code":0,"data":{)", 0) == 0) ||
                    (reply.status == 401 && reply.body == R"({"code":-6207,"data":{"message":"unauthorized"}})") ||
                    (reply.status == 500 && reply.body.empty());
                if (!fine) ++unexpected;
                if (reply.status == 200) ++served;
            }
        });
    }
    for (int round = 0; round < 8; ++round) {
        // Each round installs a new worker while calls may still be using the previous one.
        pointMonitoringAt();
        std::this_thread::sleep_for(25ms);
    }
    // A new worker's first pass waits a random part of its interval: on a slow machine the callers may
    // see few answers during the rounds themselves, so they go on until the last worker serves them.
    EXPECT_TRUE(Testing::waitUntil([&] { return served > 8; }, std::chrono::seconds(10)));
    // Must come before the joins, since the callers loop until they see it. The wait above is an
    // EXPECT for the same reason: returning early with joinable threads would end the whole
    // process.
    done = true;
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(unexpected, 0);
    EXPECT_TRUE(waitUntilAccepted());
    EXPECT_EQ(call("GET", "/api/monitoring/devices/station-1").status, 200);
}

// A sync limit the camera accepts has the next pass post the device attributes again; a refused one not.
TEST_F(MonitoringProxyTest, SyncLimitTheCameraAcceptsRepostsTheAttributes) {
    struct Row {
        const char* name;
        // Command name to the error code the simulated camera answers with; an empty map lets the
        // commands through.
        std::map<std::string, int> failures;
        bool reposted;
    };
    const Row rows[] = {
        {"accepted", {}, true},
        {"refused by the camera", {{"set_sync_limit", -6103}}, false},
    };
    for (const Row& row : rows) {
        CameraSim::SimOptions options;
        // Port 0 lets the system choose a free port, so the real number is read from camera.port()
        // after start.
        options.port = 0;
        options.failures = row.failures;
        CameraSim::CameraSimServer camera(options);
        camera.start();
        pointCameraAt(camera.port());
        // The station's own device id and the task step: every pass ends with one task fetch.
        pointMonitoringAt(R"(,"quorbal_monitoring_device_id":"station-1","monitoring_getting_tasks":true)");
        // Baselines, because the second row finds the first row's requests still counted in the
        // service.
        const size_t posted = service_.requestCount(Route::PostAttributes);
        const size_t fetched = service_.requestCount(Route::GetTask);
        // The first attributes post and a finished pass must be behind us before the limit is set;
        // otherwise the initial post could be mistaken for the repeated one.
        ASSERT_TRUE(service_.waitForCount(Route::PostAttributes, posted + 1, 10s)) << "case: " << row.name;
        ASSERT_TRUE(service_.waitForCount(Route::GetTask, fetched + 1, 10s)) << "case: " << row.name;

        const auto limit = call("POST", "/api/set_sync_limit", R"({"limit":5})");
        // One comparison serves both rows: the accepted limit must give exactly the success body,
        // and the refused one anything else.
        EXPECT_EQ(limit.body == R"({"code":0,"data":null})", row.reposted) << "case: " << row.name << limit.body;
        // Three task fetches later at least two whole passes have run since the reply.
        const size_t passes = service_.requestCount(Route::GetTask);
        // If the count is 4 at the reply, fetch 5 may close a pass that was already under way,
        // while 6 and 7 each close a pass begun after it.
        ASSERT_TRUE(service_.waitForCount(Route::GetTask, passes + 3, 10s)) << "case: " << row.name;
        // With posted at 0, the accepted row ends at 2, the first post and one repeat, and the
        // refused row stays at 1. Exact equality also catches a worker that posts on every pass.
        EXPECT_EQ(service_.requestCount(Route::PostAttributes), posted + (row.reposted ? 2 : 1)) << "case: " << row.name;
        camera.stop();
    }
}

}  // namespace
}  // namespace quorbal::Testing
