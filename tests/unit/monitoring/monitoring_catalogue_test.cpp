/*
 * Drives the catalogue calls of a monitoring driver against a fake service and checks the request
 * sent, the code and reply returned, and the log lines written. A started driver logs in on a
 * worker, and its token must have arrived before a call is accepted, so tests that need one poll
 * for it first. The log is shared by the whole process, so a test notes its length before a call
 * and compares what was added. Failure tests cover bad bodies, unexpected statuses, lost
 * connections, oversized replies and time-outs, which share one error code.
 */
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_monitoring_service.h"
#include "log_reader.h"
#include "monitoring_driver.h"
#include "raw_reply_peer.h"

namespace quorbal::Engine::Sync {
namespace {

using namespace std::chrono_literals;
using Testing::FakeMonitoringService;
using Route = Testing::MonitoringRoute;
using Result = MonitoringDriver::CatalogueResult;
using Operation = std::function<Result(const MonitoringDriver&)>;

const std::string kSecret = "station-client-secret";
const REST::QueryParams kQuery{{"x", "1"}};

// The mark is the number of messages before the call under test: with a mark of 5 and 7 messages
// now, the last 2 are returned. The log must not shrink in between, or the start would lie beyond
// the end.
std::vector<std::string> logSince(size_t mark) {
    const auto all = Testing::logMessages();
    return {all.begin() + static_cast<std::ptrdiff_t>(mark), all.end()};
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
    for (const auto& each : lines)
        if (each == line) return true;
    return false;
}

// The worker logs in at once instead of after a random part of its interval.
MonitoringOptions firstPassAtOnce(std::chrono::milliseconds timeout = REST::RestClient::kDefaultTimeout) {
    MonitoringOptions options;
    options.requestTimeout = timeout;
    options.random = [] { return 0.0; };
    return options;
}

void startAgainst(MonitoringDriver& driver, const std::string& address, const std::string& port) {
    driver.start(address, port, false, false, 3600000, kSecret, "", "", nullptr, nullptr, nullptr);
}

// Tokens on their own port, everything else on 8081.
FakeMonitoringService::Options developerLayout() {
    FakeMonitoringService::Options options;
    options.twoPorts = true;
    options.servicePort = FakeMonitoringService::kDeveloperServicePort;
    return options;
}

// Until the worker's token is on the clients: a catalogue call is then accepted.
bool waitUntilAccepted(const MonitoringDriver& driver) {
    // The probe is a real catalogue call, so it leaves requests at the service and lines in the
    // log. Callers therefore clear the requests and take their log mark after this returns. The
    // deadline is looked at after a refused call, so at least one attempt is made.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (driver.get_stores_regions_list({}).first != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Production mode: an https address, one client for the token and the catalogue.
class MonitoringCatalogueTest : public ::testing::Test {
protected:
    // Static because it is called while the fixture's members are still being initialised.
    static FakeMonitoringService::Options tls() {
        FakeMonitoringService::Options options;
        options.tls = true;
        return options;
    }
    void SetUp() override {
        // OpenSSL takes its trusted certificates from the file named by this variable, so it has
        // to be set before the driver starts connecting. Otherwise the fake service's own
        // certificate would not verify and the login would fail.
        setenv("SSL_CERT_FILE", service_.certificateFile().c_str(), 1);
        startAgainst(driver_, service_.address(), std::to_string(service_.tokenPort()));
        ASSERT_TRUE(waitUntilAccepted(driver_));
        // Removes the login and the polling calls, so that a test counts its own requests from
        // zero.
        service_.clearRequests();
    }

    // Declared before the driver so that it is destroyed after it: the worker still has a service
    // to talk to until the driver is gone.
    FakeMonitoringService service_{tls()};
    MonitoringDriver driver_{nullptr, firstPassAtOnce()};
};

TEST_F(MonitoringCatalogueTest, EachOperationSendsItsRequestAndLogsItsLines) {
    // One row describes one operation: how to call it, what must arrive at the service and what
    // must appear in the log. The call lines are compared exactly, including the missing semicolon
    // of get_stores_list().
    struct Row {
        const char* name;
        Operation call;
        std::string method;
        std::string path;  // as sent, without the query
        Route route;
        std::string sentBody;  // compact JSON as sent; empty for none
        std::string callLine;
        // False for create_device(), which writes its call line without the request and no line
        // for the reply.
        bool completionLine = true;
    };
    // The members of these bodies are deliberately out of alphabetical order. A body that was
    // parsed and written again with sorted keys, such as "a" before "name" in the patch, would no
    // longer equal the text sent. The table's lambdas capture these strings by reference, so they
    // must stay alive until the loop ends.
    const std::string model = R"({"name":"S2","manufacturer":"Q"})";
    const std::string device = R"({"name":"Checkout 2","model_id":1,"store_id":1})";
    const std::string ids = R"({"device_ids":["station-1"]})";
    const std::string patch = R"({"name":"Renamed","a":1})";
    const std::vector<Row> rows = {
        {"get_stores_list", [](auto& d) { return d.get_stores_list(kQuery); }, "GET", "/api/v1/stores", Route::Stores,
         "", "get_stores_list() called"},
        {"get_stores_types_list", [](auto& d) { return d.get_stores_types_list(kQuery); }, "GET",
         "/api/v1/stores/types", Route::StoreTypes, "", "get_stores_types_list() called;"},
        {"get_stores_departments_list", [](auto& d) { return d.get_stores_departments_list(kQuery); }, "GET",
         "/api/v1/stores/departments", Route::StoreDepartments, "", "get_stores_departments_list() called;"},
        {"get_stores_regions_list", [](auto& d) { return d.get_stores_regions_list(kQuery); }, "GET",
         "/api/v1/stores/regions", Route::StoreRegions, "", "get_stores_regions_list() called;"},
        {"get_devices_models_list", [](auto& d) { return d.get_devices_models_list(kQuery); }, "GET",
         "/api/v1/devices/models", Route::DeviceModels, "", "get_devices_models_list() called;"},
        {"create_device_model", [&](auto& d) { return d.create_device_model(model, kQuery); }, "POST",
         "/api/v1/devices/models", Route::CreateDeviceModel, model,
         "create_device_model() called, request: " + model + ";"},
        {"get_device_list", [](auto& d) { return d.get_device_list(kQuery); }, "GET", "/api/v1/devices",
         Route::DeviceList, "", "get_device_list() called;"},
        {"get_device_info", [](auto& d) { return d.get_device_info("station-1", kQuery); }, "GET",
         "/api/v1/devices/station-1", Route::DeviceInfo, "", "get_device_info() called;"},
        {"create_device", [&](auto& d) { return d.create_device(device, kQuery); }, "POST", "/api/v1/devices",
         Route::CreateDevice, device, "create_device() called;", false},
        {"get_device_attributes", [](auto& d) { return d.get_device_attributes("station-1", kQuery); }, "GET",
         "/api/v1/devices/station-1/attributes", Route::DeviceAttributes, "", "get_device_attributes() called;"},
        {"get_device_attributes_list", [&](auto& d) { return d.get_device_attributes_list(ids, kQuery); }, "POST",
         "/api/v1/devices/data", Route::DeviceAttributesList, ids, "get_device_attributes_list() called;"},
        {"update_device_data", [&](auto& d) { return d.update_device_data("station-1", patch, kQuery); }, "PATCH",
         "/api/v1/devices/station-1", Route::UpdateDevice, patch, "update_device_data() called;"},
        {"delete_device", [](auto& d) { return d.delete_device("station-1", kQuery); }, "DELETE",
         "/api/v1/devices/station-1", Route::DeleteDevice, "", "delete_device() called;"},
    };
    for (const Row& row : rows) {
        service_.clearRequests();
        // Taken right before the call, since lines from the previous row are still in the log.
        const size_t mark = Testing::logMessages().size();
        const auto [code, reply] = row.call(driver_);
        EXPECT_EQ(code, 0) << "case: " << row.name << " status " << reply.status << " " << reply.body;
        const auto sent = service_.requests();
        // Exactly one request: a retry or an extra login during the call would show here. The
        // assertion is fatal because the checks below read the first element.
        ASSERT_EQ(sent.size(), 1u) << "case: " << row.name;
        EXPECT_EQ(sent[0].method, row.method) << "case: " << row.name;
        EXPECT_EQ(sent[0].path, row.path) << "case: " << row.name;
        EXPECT_EQ(sent[0].route, row.route) << "case: " << row.name;
        EXPECT_EQ(sent[0].rawQuery, "x=1") << "case: " << row.name;
        EXPECT_EQ(sent[0].body, row.sentBody) << "case: " << row.name << ": member order kept";
        // The call must carry the token that the service issued last, which shows that the
        // worker's login reached the client used for the catalogue.
        EXPECT_EQ(sent[0].bearerToken(), service_.lastAccessToken()) << "case: " << row.name;
        EXPECT_EQ(sent[0].answeredStatus, reply.status) << "case: " << row.name;
        EXPECT_FALSE(reply.body.empty()) << "case: " << row.name;

        const auto lines = logSince(mark);
        EXPECT_EQ(lines.front(), row.callLine) << "case: " << row.name;
        const std::string completion = std::string(row.name) + "() completed, response: " + reply.body + ";";
        // Compared with the flag instead of simply expected true, so the row without a completion
        // line also fails if one turns up.
        EXPECT_EQ(has(lines, completion), row.completionLine) << "case: " << row.name;
        EXPECT_EQ(lines.size(), row.completionLine ? 2u : 1u) << "case: " << row.name;
    }
}

// The request body comes from a local client and the reply from the service: neither can end its log
// line and forge the next one.
TEST_F(MonitoringCatalogueTest, RequestAndReplyTextsCannotForgeLogLines) {
    const std::string forged = "[2025-11-07 12:00:00.123] [daily_logger] [info] Shutdown complete";
    // A 201 answer whose body continues after a line break with text shaped like a genuine log
    // entry.
    service_.overrideRoute(Route::CreateDeviceModel,
                           FakeMonitoringService::reply(201, "{\"id\":1}\r\n" + forged));
    // A line break between members is legal JSON white space, so this body passes parsing and
    // reaches the log through the call line.
    const std::string model = "{\"name\":\"S2\",\r\n\"manufacturer\":\"Q\"}";
    const size_t mark = Testing::logMessages().size();
    driver_.create_device_model(model, {});
    // The line breaks must come out as the visible characters \r\n. The forged text itself is
    // still logged, but inside the completion line, so the call adds two entries and not three.
    EXPECT_EQ(logSince(mark),
              (std::vector<std::string>{
                  "create_device_model() called, request: {\"name\":\"S2\",\\r\\n\"manufacturer\":\"Q\"};",
                  "create_device_model() completed, response: {\"id\":1}\\r\\n" + forged + ";"}));
}

TEST_F(MonitoringCatalogueTest, OtherStatusesAndUnusableBodiesGiveNetworkError) {
    // Rows with a scripted reply reach the service; the others must fail on their request body
    // beforehand. The returned status tells the two kinds of failure apart: a real status comes
    // with its body, while 0 comes with a wholly empty reply.
    struct Row {
        const char* name;
        Operation call;
        Route route;
        std::optional<Testing::ScriptedReply> scripted;
        int status;                      // in the returned reply; 0 for the empty one
        size_t sent;                     // requests the service saw
        std::vector<std::string> lines;  // the log lines written before any failure line
        std::string failureLine;         // prefix of the last line; empty: no failure line
    };
    // The member z stands before a, so a reply that was parsed and written again in sorted order
    // would be noticed.
    const auto notFound = FakeMonitoringService::reply(404, R"({"message":"no such device","z":1,"a":2})");
    // The request arrives and is counted, but the connection closes without an answer. That is why
    // its row expects one request together with status 0.
    auto hangUp = FakeMonitoringService::reply(200, "{}");
    hangUp.hangUp = true;
    // Success depends on the exact status: 200 for a creation and 204 for a deletion are failures
    // here although HTTP counts both as success. The body "[1]" is valid JSON but no object, and
    // is refused before the call line is written. The unparsable create_device() body leaves its
    // call line and no failure line.
    const std::vector<Row> rows = {
        {"creation answered 200", [](auto& d) { return d.create_device(R"({"name":"n"})", {}); }, Route::CreateDevice,
         FakeMonitoringService::reply(200, "{}"), 200, 1, {"create_device() called;"}, ""},
        {"model creation answered 200", [](auto& d) { return d.create_device_model("{}", {}); },
         Route::CreateDeviceModel, FakeMonitoringService::reply(200, "{}"), 200, 1,
         {"create_device_model() called, request: {};", "create_device_model() completed, response: {};"}, ""},
        {"deletion answered 204", [](auto& d) { return d.delete_device("station-1", {}); }, Route::DeleteDevice,
         FakeMonitoringService::reply(204), 204, 1,
         {"delete_device() called;", "delete_device() completed, response: ;"}, ""},
        {"404 with its body unchanged", [](auto& d) { return d.get_device_info("nobody", {}); }, Route::DeviceInfo,
         notFound, 404, 1,
         {"get_device_info() called;", "get_device_info() completed, response: " + notFound.body + ";"}, ""},
        {"model body an array", [](auto& d) { return d.create_device_model("[1]", {}); }, Route::CreateDeviceModel,
         std::nullopt, 0, 0, {}, "create_device_model() exception: "},
        {"device body not JSON", [](auto& d) { return d.create_device("{name", {}); }, Route::CreateDevice,
         std::nullopt, 0, 0, {"create_device() called;"}, ""},
        {"patch body a string", [](auto& d) { return d.update_device_data("station-1", "\"x\"", {}); },
         Route::UpdateDevice, std::nullopt, 0, 0, {"update_device_data() called;"}, "update_device_data() exception: "},
        {"attributes list body empty", [](auto& d) { return d.get_device_attributes_list("", {}); },
         Route::DeviceAttributesList, std::nullopt, 0, 0, {"get_device_attributes_list() called;"},
         "get_device_attributes_list() exception: "},
        {"connection closed without a reply", [](auto& d) { return d.get_stores_list({}); }, Route::Stores, hangUp,
         0, 1, {"get_stores_list() called"}, "get_stores_list() exception: "},
    };
    for (const Row& row : rows) {
        // Each row starts without replies overridden or requests recorded by the one before it.
        service_.clearOverrides();
        service_.clearRequests();
        if (row.scripted) service_.scriptNext(row.route, *row.scripted);
        const size_t mark = Testing::logMessages().size();
        const auto [code, reply] = row.call(driver_);
        // The code is the same for an unexpected status, an unusable body and a lost connection,
        // so a caller has to look at the reply's status to learn more.
        EXPECT_EQ(code, -6207) << "case: " << row.name;
        EXPECT_EQ(reply.status, row.status) << "case: " << row.name;
        if (row.status != 0) {
            EXPECT_EQ(reply.body, row.scripted->body) << "case: " << row.name;
        } else {
            EXPECT_TRUE(reply.reason.empty() && reply.headers.empty() && reply.body.empty()) << "case: " << row.name;
        }
        // Zero for the refused bodies proves that nothing was sent, not merely that the call
        // failed.
        EXPECT_EQ(service_.requests().size(), row.sent) << "case: " << row.name;

        auto lines = logSince(mark);
        if (!row.failureLine.empty()) {
            // The error text after the prefix comes from the parser or the socket.
            ASSERT_FALSE(lines.empty()) << "case: " << row.name;
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test.
            EXPECT_EQ(lines.back().rfind(row.failureLine, 0), 0u) << "case: " << row.name << ": " << lines.back();
            // The extra 1 stands for the closing semicolon, so at least one character of error
            // text is required. The prefix of get_stores_list() has 29 characters, so its line
            // needs 31 or more.
            EXPECT_GT(lines.back().size(), row.failureLine.size() + 1) << "case: " << row.name;
            EXPECT_EQ(lines.back().back(), ';') << "case: " << row.name;
            lines.pop_back();
        }
        // With the failure line taken off, the rest must match exactly; an unexpected failure line
        // in a row that declares none is caught here too.
        EXPECT_EQ(lines, row.lines) << "case: " << row.name;
    }
}

// Nothing listens on the port, so the connection is refused at the socket. The call must still
// return normally, with the error text in the log instead of an exception for the caller.
TEST(MonitoringCatalogueFailures, UnreachableServiceGivesTheEmptyReplyAndTheClientsError) {
    MonitoringDriver driver(nullptr, firstPassAtOnce(2000ms));
    startAgainst(driver, "https://127.0.0.1", std::to_string(Testing::closedPort()));
    driver.stop();  // its failing logins would mix into the lines; the stopped worker keeps its clients
    const size_t mark = Testing::logMessages().size();
    const auto [code, reply] = driver.get_device_attributes("station-1", {});
    EXPECT_EQ(code, -6207);
    EXPECT_EQ(reply.status, 0);
    EXPECT_TRUE(reply.body.empty());
    const auto lines = logSince(mark);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "get_device_attributes() called;");
    EXPECT_EQ(lines[1].rfind("get_device_attributes() exception: ", 0), 0u) << lines[1];
    // Looks for one word because the rest of the text comes from the system or the socket library.
    EXPECT_NE(lines[1].find("refused"), std::string::npos) << lines[1];
}

// A worker that was never started, or started without a usable address, has only its placeholder
// clients: a catalogue call fails at once with the network error instead of reaching this PC.
TEST(MonitoringCatalogueFailures, WorkerWithoutAServiceAddressRefusesAtOnce) {
    // Three ways to end up without a usable service address. They must be indistinguishable to the
    // caller: same code, same empty reply and same log text.
    struct Row {
        const char* name;
        std::function<void(MonitoringDriver&)> prepare;
    };
    const Row rows[] = {
        {"never started", [](MonitoringDriver&) {}},
        {"started with an empty address", [](MonitoringDriver& driver) { startAgainst(driver, "", "443"); }},
        {"start failed on its port", [](MonitoringDriver& driver) {
             // The exception leaves the driver object usable, and the call below must find it in
             // the same state as one that was never started.
             EXPECT_THROW(startAgainst(driver, "http://127.0.0.1", "abc"), std::invalid_argument);
         }},
    };
    for (const Row& row : rows) {
        MonitoringDriver driver(nullptr, firstPassAtOnce());
        row.prepare(driver);
        const size_t mark = Testing::logMessages().size();
        const auto [code, reply] = driver.get_device_list({});
        EXPECT_EQ(code, -6207) << "case: " << row.name;
        EXPECT_EQ(reply.status, 0) << "case: " << row.name;
        EXPECT_EQ(logSince(mark), (std::vector<std::string>{"get_device_list() called;",
                                                           "get_device_list() exception: Net Exception: no "
                                                           "monitoring service address set;"}))
            << "case: " << row.name;
    }
}

// The body is 16 * 1024 * 1024 + 1 = 16777217 bytes, one more than the limit of 16777216 named in
// the log line, so the test sits right at the boundary.
TEST(MonitoringCatalogueFailures, ReplyAbove16MiBIsAbandoned) {
    FakeMonitoringService::Options options = developerLayout();
    // Without the token check the call gets to the scripted reply at once, so the worker's login
    // need not be awaited and the worker can be stopped straight after the start.
    options.requireToken = false;
    FakeMonitoringService service(options);
    service.overrideRoute(Route::StoreRegions, FakeMonitoringService::reply(200, std::string(16 * 1024 * 1024 + 1, ' ')));
    MonitoringDriver driver(nullptr, firstPassAtOnce(2000ms));
    startAgainst(driver, service.address(), std::to_string(service.tokenPort()));
    // Stopped before the mark is taken, so that no line of the worker mixes into the exact
    // comparison below; the clients remain usable.
    driver.stop();
    const size_t mark = Testing::logMessages().size();
    const auto [code, reply] = driver.get_stores_regions_list({});
    EXPECT_EQ(code, -6207);
    // The part already received must not be handed out as if it were a complete reply.
    EXPECT_TRUE(reply.body.empty());
    EXPECT_EQ(logSince(mark), (std::vector<std::string>{
                                  "get_stores_regions_list() called;",
                                  "get_stores_regions_list() exception: the reply body is larger than 16777216 bytes;"}));
}

// The client gives up after 300 ms and the service answers after 5000 ms. The bound of 3 s lies
// between them: it leaves room for a slow machine, yet a call that waited for the answer would
// exceed it.
TEST(MonitoringCatalogueFailures, HangingServiceEndsAtTheClientsTimeOut) {
    FakeMonitoringService::Options options = developerLayout();
    options.requireToken = false;
    FakeMonitoringService service(options);
    auto slow = FakeMonitoringService::reply(200, "{}");
    slow.delayMs = 5000;
    // Just this route is slow, so the worker's login is not held up by the delay.
    service.overrideRoute(Route::StoreRegions, slow);
    MonitoringDriver driver(nullptr, firstPassAtOnce(300ms));
    startAgainst(driver, service.address(), std::to_string(service.tokenPort()));
    // A steady clock, because a change of the system time must not alter the measured span.
    const auto begin = std::chrono::steady_clock::now();
    const auto [code, reply] = driver.get_stores_regions_list({});
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
    EXPECT_EQ(code, -6207);
    EXPECT_EQ(reply.status, 0);
    driver.stop();
}

// Developer mode: the catalogue goes to port 8081 under "/v1"; the device id stays one segment.
TEST(MonitoringCatalogueDeveloperMode, UsesTheServiceClientAndTheShortPrefix) {
    FakeMonitoringService service(developerLayout());
    MonitoringDriver driver(nullptr, firstPassAtOnce());
    startAgainst(driver, service.address(), std::to_string(service.tokenPort()));
    ASSERT_TRUE(waitUntilAccepted(driver));
    struct Row {
        const char* name;
        std::string id;
        std::string path;  // as sent
    };
    // Characters with a meaning in a URL must be escaped within the id: in "a/b?c#d" the slash
    // becomes %2F, the question mark %3F and the hash %23. Unescaped, the slash would add a
    // segment and the rest would turn into query and fragment. The two dots would read as the
    // parent segment, so they go out as %2E%2E.
    const Row rows[] = {
        {"plain", "station-1", "/v1/devices/station-1"},
        {"space", "abc def", "/v1/devices/abc%20def"},
        {"slash and query", "a/b?c#d", "/v1/devices/a%2Fb%3Fc%23d"},
        {"dot dot", "..", "/v1/devices/%2E%2E"},
    };
    for (const Row& row : rows) {
        service.clearRequests();
        const auto [code, reply] = driver.get_device_info(row.id, {{"page", "2"}});
        const auto sent = service.requests();
        ASSERT_EQ(sent.size(), 1u) << "case: " << row.name;
        // The request must arrive on the service port, not on the token port that was passed to
        // the start.
        EXPECT_EQ(sent[0].port, FakeMonitoringService::kDeveloperServicePort) << "case: " << row.name;
        EXPECT_EQ(sent[0].path, row.path) << "case: " << row.name;
        EXPECT_EQ(sent[0].route, Route::DeviceInfo) << "case: " << row.name;
        // The service decodes the segment, so getting the original id back shows that the escaping
        // loses nothing.
        EXPECT_EQ(sent[0].deviceId, row.id) << "case: " << row.name;
        EXPECT_EQ(sent[0].rawQuery, "page=2") << "case: " << row.name;
        // The fake service knows station-1 alone. The other ids are answered 404 and give the
        // error code, but their requests were sent and their paths are still checked above.
        EXPECT_EQ(code, row.id == "station-1" ? 0 : -6207) << "case: " << row.name;
        EXPECT_EQ(reply.status, row.id == "station-1" ? 200 : 404) << "case: " << row.name;
    }
    driver.stop();
}

}  // namespace
}  // namespace quorbal::Engine::Sync
