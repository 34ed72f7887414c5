#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Data/Session.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include "database.h"
#include "fake_monitoring_service.h"
#include "http_exchange.h"
#include "log_reader.h"
#include "server.h"
#include "station_settings.h"
#include "temp_home.h"
#include "unusable_storage.h"
#include "wait_until.h"

namespace quorbal::Engine::Test {
namespace {

using namespace std::chrono_literals;
using namespace Poco::Data::Keywords;
using Testing::FakeMonitoringService;
using Testing::httpRequest;

const std::string kNotConnected = R"({"code":-10002,"data":null})";
// Doubles as the success reply of set_config. Whole bodies are compared, so spacing and key order
// count too.
const std::string kConnected = R"({"code":0,"data":null})";

// Every server here keeps its camera and its monitoring service on loopback, and no device id is
// set, so its worker sends nothing but token requests.
class ServerMonitoringTest : public ::testing::Test {
protected:
    // The server goes first because its database lies in the folder that is removed next.
    void TearDown() override {
        server_.reset();
        Testing::removeTree(folder_);
    }
    // Port 0 lets the system pick a free one, which is why the helpers ask for boundPort(). A
    // failed ASSERT in here leaves only this helper, not the test that called it.
    void startServer() {
        server_ = std::make_unique<Server>(0, folder_ + "/service.db", Testing::quickMonitoringPasses());
        server_->start();
        ASSERT_EQ(setConfig(R"({"device_ip":"127.0.0.1"})"), kConnected);
    }
    std::string setConfig(const std::string& body) {
        return httpRequest(server_->boundPort(), "POST", "/api/agent/set_config", body, "application/json").body;
    }
    std::string checkConnect() { return httpRequest(server_->boundPort(), "GET", "/api/agent/check_connect").body; }
    // Sends the address, port, secret and interval in one request, so a single rebuild sees them
    // together. The port travels as text but the interval as a bare number, since an interval
    // given as text stops the start-up.
    std::string pointAt(const FakeMonitoringService& service) {
        return setConfig(R"({"monitoring_service_address":")" + service.address() +
                         R"(","monitoring_service_port":")" + std::to_string(service.tokenPort()) +
                         R"(","quorbal_monitoring_client_secret":"station-client-secret",)"
                         R"("monitoring_request_frequency":50})");
    }
    // The login happens on the worker's own thread, some time after set_config has answered, so
    // the state is polled for up to ten seconds.
    bool waitForConnect(const std::string& expected) {
        return Testing::waitUntil([&] { return checkConnect() == expected; }, 10s);
    }

    std::string folder_ = Testing::makeScratchFolder("server-monitoring");
    std::unique_ptr<Server> server_;
};

// Each of these once stopped the monitoring (or moved the camera) behind a code 0: now the request is
// refused before anything is saved, the key named, and nothing is rebuilt.
TEST_F(ServerMonitoringTest, ValuesTheReadersCannotUseAreRefusedBeforeTheSave) {
    struct Row {
        const char* name;
        std::string body;
        std::string key;
    };
    const Row rows[] = {
        {"port without digits", R"({"device_port":"abc"})", "device_port"},
        {"port with trailing letters", R"({"device_port":"8080x"})", "device_port"},
        {"port as a number", R"({"device_port":8080})", "device_port"},
        {"port zero", R"({"monitoring_service_port":"0"})", "monitoring_service_port"},
        {"port above 65535", R"({"monitoring_service_port":"65536"})", "monitoring_service_port"},
        {"flag text yes", R"({"monitoring_getting_tasks":"yes"})", "monitoring_getting_tasks"},
        {"flag as a double", R"({"monitoring_getting_tasks":2.5})", "monitoring_getting_tasks"},
        {"flag text TRUE, false after a restart", R"({"monitoring_getting_tasks":"TRUE"})", "monitoring_getting_tasks"},
        {"frequency as text", R"({"monitoring_request_frequency":"fast"})", "monitoring_request_frequency"},
        {"frequency true", R"({"monitoring_request_frequency":true})", "monitoring_request_frequency"},
        {"frequency beyond 32 bits", R"({"monitoring_request_frequency":3000000000})", "monitoring_request_frequency"},
        {"device id as a number", R"({"quorbal_monitoring_device_id":5})", "quorbal_monitoring_device_id"},
        {"a good member does not carry a bad one", R"({"device_ip":"127.0.0.9","device_port":"80a"})", "device_port"},
    };
    startServer();
    const std::string configBefore =
        httpRequest(server_->boundPort(), "POST", "/api/agent/get_config", "{}", "application/json").body;
    for (const Row& row : rows) {
        const auto cameraBefore = server_->cameraDriver();
        const size_t reinits = Testing::logCount("Monitoring started after reinit;");
        const auto reply = Poco::JSON::Parser().parse(setConfig(row.body)).extract<Poco::JSON::Object::Ptr>();
        EXPECT_EQ(reply->getValue<int>("code"), -6200) << "case: " << row.name;
        const auto data = reply->getObject("data");
        ASSERT_TRUE(data) << "case: " << row.name;
        EXPECT_EQ(data->getValue<std::string>("key"), row.key) << "case: " << row.name;
        EXPECT_FALSE(data->getValue<std::string>("reason").empty()) << "case: " << row.name;
        EXPECT_EQ(data->getArray("refused")->size(), 1u) << "case: " << row.name;
        EXPECT_EQ(Testing::logCount("Monitoring started after reinit;"), reinits) << "case: " << row.name;
        EXPECT_EQ(server_->cameraDriver(), cameraBefore) << "case: " << row.name;
        EXPECT_EQ(httpRequest(server_->boundPort(), "POST", "/api/agent/get_config", "{}", "application/json").body,
                  configBefore)
            << "case: " << row.name;
    }
    // Every misfit of one request is named, in key order.
    const auto both = Poco::JSON::Parser()
                          .parse(setConfig(R"({"monitoring_request_frequency":"x","device_port":"x"})"))
                          .extract<Poco::JSON::Object::Ptr>();
    const auto refused = both->getObject("data")->getArray("refused");
    ASSERT_EQ(refused->size(), 2u);
    EXPECT_EQ(refused->getObject(0)->getValue<std::string>("key"), "device_port");
    EXPECT_EQ(refused->getObject(1)->getValue<std::string>("key"), "monitoring_request_frequency");
    EXPECT_TRUE(Testing::logContains("set_config refused, nothing saved: device_port (expected a port number from 1 "
                                     "to 65535, as text), monitoring_request_frequency (expected a whole number);"));
    // What fits is saved and rebuilds as before; a key that is no setting is kept and said in the log.
    EXPECT_EQ(setConfig(R"({"device_port":"8080","monitoring_getting_tasks":false,"devise_ip":"1.2.3.4"})"),
              kConnected);
    EXPECT_TRUE(Testing::logContains("Init camera connection 127.0.0.1:8080;"));
    EXPECT_TRUE(Testing::logContains("Stored keys that are no setting of this agent: devise_ip;"));
}

TEST_F(ServerMonitoringTest, APassIntervalBelowOneSecondIsReadAsOneSecond) {
    // Built by hand instead of with startServer(), which passes quickMonitoringPasses(); here the
    // one-second floor has to apply.
    server_ = std::make_unique<Server>(0, folder_ + "/service.db");
    server_->start();
    const struct {
        const char* setting;
        const char* warning;  // nullptr: none
    } rows[] = {
        {"0", "monitoring_request_frequency 0 ms is below 1000 ms: passes run every 1000 ms;"},
        {"-5", "monitoring_request_frequency -5 ms is below 1000 ms: passes run every 1000 ms;"},
        {"999", "monitoring_request_frequency 999 ms is below 1000 ms: passes run every 1000 ms;"},
        {"1000", nullptr},
    };
    for (const auto& row : rows) {
        // Earlier rows have already logged warnings that begin like this, so the row for 1000 is
        // compared with the count before it and not with zero.
        const std::size_t before = Testing::logCount("monitoring_request_frequency ");
        // The setting is spliced in without quotes and arrives as a JSON number, for example
        // {"monitoring_request_frequency":-5}.
        ASSERT_EQ(setConfig(std::string(R"({"monitoring_request_frequency":)") + row.setting + "}"), kConnected)
            << "case: " << row.setting;
        if (row.warning != nullptr) {
            EXPECT_EQ(Testing::logCount(row.warning), 1u) << "case: " << row.setting;
        } else {
            EXPECT_EQ(Testing::logCount("monitoring_request_frequency "), before) << "case: " << row.setting;
        }
    }
}

TEST_F(ServerMonitoringTest, MissingRequiredKeyIsNamed) {
    startServer();
    server_.reset();
    {
        Poco::Data::Session session = openDatabase(folder_ + "/service.db");
        session << "DELETE FROM configurations WHERE key = 'recognition_image_sending_enable'", now;
    }
    server_ = std::make_unique<Server>(0, folder_ + "/service.db", Testing::quickMonitoringPasses());
    EXPECT_TRUE(Testing::logContains("Unable to start monitoring: Missing required config key: "
                                     "recognition_image_sending_enable"));
    // The status says why the worker is not connected.
    server_->start();
    const auto status = Poco::JSON::Parser()
                            .parse(httpRequest(server_->boundPort(), "GET", "/api/agent/status").body)
                            .extract<Poco::JSON::Object::Ptr>();
    const auto monitoring = status->getObject("data")->getObject("monitoring");
    EXPECT_EQ(monitoring->getValue<std::string>("lastError"),
              "Unable to start monitoring: Missing required config key: recognition_image_sending_enable");
    EXPECT_FALSE(monitoring->isNull("lastErrorAt"));
    EXPECT_FALSE(monitoring->getValue<bool>("connected"));
}

TEST_F(ServerMonitoringTest, CheckConnectReportsTheWorkersLogin) {
    FakeMonitoringService service;
    startServer();
    EXPECT_EQ(checkConnect(), kNotConnected);
    // The path answers GET only; another method counts as an unknown route, not as a failed check.
    EXPECT_EQ(httpRequest(server_->boundPort(), "POST", "/api/agent/check_connect").status, 404);
    ASSERT_EQ(pointAt(service), kConnected);
    EXPECT_TRUE(waitForConnect(kConnected));
    EXPECT_GE(service.requestCount(Testing::MonitoringRoute::Token), 1u);
    // With no device id set, anything but a token request would mean that the worker went past the
    // login.
    for (const auto& request : service.requests()) EXPECT_EQ(request.route, Testing::MonitoringRoute::Token);
}

// A storage address the client cannot use costs only the transfers: the worker still logs in, posts
// the attributes and runs the tasks, and each upload fails with its own line.
TEST_F(ServerMonitoringTest, UnusableStorageAddressLeavesTheWorkerRunning) {
    FakeMonitoringService::Options options;
    options.tls = true;  // one client for everything, on the stand-in's port
    FakeMonitoringService service(options);
    // OpenSSL takes its default trusted certificates from the file named here. It is set before
    // the server starts, so that the worker's client accepts the fake service's own certificate.
    setenv("SSL_CERT_FILE", service.certificateFile().c_str(), 1);
    startServer();
    for (const auto& row : Testing::unusableStorageAddresses()) {
        // Without this the waits below, which ask for one request, would be met at once by those
        // of the row before.
        service.clearRequests();
        // Carries the row's name, so a report left over from another row's task cannot pass for
        // this one.
        const std::string taskId = std::string("log-") + row.name;
        const size_t mark = Testing::logMessages().size();
        ASSERT_EQ(setConfig(R"({"monitoring_service_address":")" + service.address() +
                            R"(","monitoring_service_port":")" + std::to_string(service.tokenPort()) +
                            R"(","quorbal_monitoring_client_secret":"station-client-secret",)"
                            R"("quorbal_monitoring_device_id":"station-1","monitoring_request_frequency":50,)"
                            R"("file_storage_service_address":")" + row.address + R"("})"),
                  kConnected)
            << "case: " << row.name;
        service.enqueueTask(taskId, "download_log_file");  // for the new worker only

        EXPECT_TRUE(waitForConnect(kConnected)) << "case: " << row.name;
        EXPECT_TRUE(service.waitForCount(Testing::MonitoringRoute::PostAttributes, 1, 10s)) << "case: " << row.name;
        ASSERT_TRUE(service.waitForCount(Testing::MonitoringRoute::ReportTaskError, 1, 10s)) << "case: " << row.name;
        const auto reports = service.reports();
        ASSERT_EQ(reports.size(), 1u) << "case: " << row.name;
        EXPECT_EQ(reports[0].taskId, taskId) << "case: " << row.name;
        EXPECT_EQ(reports[0].kind, "error") << "case: " << row.name;

        const auto lines = Testing::logMessages();
        const std::vector<std::string> added(lines.begin() + static_cast<std::ptrdiff_t>(mark), lines.end());
        const auto reasons = Testing::reportedStorageReasons(added);
        ASSERT_EQ(reasons.size(), 1u) << "case: " << row.name;
        // A "*" means the wording is not checked; exactly one reported reason is still required.
        if (row.reason != "*") {
            EXPECT_EQ(reasons[0], row.reason) << "case: " << row.name;
        }
        size_t uploadFailures = 0, unable = 0, loaded = 0;
        for (const auto& line : added) {
            // Each comparison adds 0 or 1. The expected prefix ends at the Logs/ folder of the
            // key, leaving the file name out of the comparison.
            uploadFailures += line.rfind("uploadFile: file storage not usable (" + reasons[0] +
                                             "), object key=QuorbalMonitoring/RecognitionModules/station-1/Logs/",
                                         0) == 0;
            unable += line.rfind("Unable to start monitoring: ", 0) == 0;
            loaded += line == "Loaded monitoring settings from config;";
        }
        EXPECT_EQ(uploadFailures, 1u) << "case: " << row.name;
        EXPECT_EQ(unable, 0u) << "case: " << row.name;
        EXPECT_EQ(loaded, 1u) << "case: " << row.name;
    }
    // Stopped here, not in TearDown, because the fake service is a local that is gone by then, and
    // the variable should outlive the worker that relies on it.
    server_.reset();
    unsetenv("SSL_CERT_FILE");
}

// Request threads keep calling into the worker while set_config replaces it again and again.
TEST_F(ServerMonitoringTest, RebuildingTheWorkerUnderRunningRequestsIsSafe) {
    FakeMonitoringService service;
    startServer();
    std::atomic<bool> done{false};
    std::atomic<int> replies{0};
    // The callers only count what they see; the test's own thread does the checking after they
    // have ended.
    std::atomic<int> unexpected{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i) {
        callers.emplace_back([&] {
            while (!done) {
                const auto reply = httpRequest(server_->boundPort(), "GET", "/api/agent/check_connect");
                // Either answer is right while a worker is being replaced, so only another status
                // or body counts as unexpected.
                if (reply.status != 200 || (reply.body != kConnected && reply.body != kNotConnected)) ++unexpected;
                // Reaches the worker directly, without an HTTP request, so both ways in are
                // exercised during the replacement.
                server_->requestAttributesUpdate();
                ++replies;
            }
        });
    }
    for (int round = 0; round < 6; ++round) {
        EXPECT_EQ(pointAt(service), kConnected) << "round " << round;
        std::this_thread::sleep_for(30ms);
    }
    // Must come before the joins, as the callers loop until they see it. They hold references to
    // the locals above, so they have to end before the test returns.
    done = true;
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(unexpected, 0);
    // More replies than the six rounds, as evidence that the callers really were at work
    // meanwhile.
    EXPECT_GT(replies, 6);
    // The last replacement must still yield a worker that logs in.
    EXPECT_TRUE(waitForConnect(kConnected));
}

}  // namespace
}  // namespace quorbal::Engine::Test
