#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include "camera_server_fixture.h"
#include "child_process.h"
#include "fake_monitoring_service.h"
#include "rejected_recognitions.h"
#include "temp_home.h"
#include "wait_until.h"

namespace quorbal::Testing {
namespace {

using namespace std::chrono_literals;
using Route = MonitoringRoute;

std::string sessionOf(const ServiceRequest& request) {
    const auto body = Poco::JSON::Parser().parse(request.body).extract<Poco::JSON::Object::Ptr>();
    return body->getValue<std::string>("recognition_session");
}

// A server whose worker delivers to the monitoring stand-in, which refuses one sid while told to.
class RejectedRecognitionsRoadTest : public CameraServerFixture {
protected:
    void SetUp() override {
        setenv("SSL_CERT_FILE", service_.certificateFile().c_str(), 1);
        CameraServerFixture::SetUp();
        service_.overrideRoute(Route::PostRecognition, [this](const ServiceRequest& request) {
            if (refusing_ && sessionOf(request) == "bad")
                return FakeMonitoringService::reply(422, R"({"error":"product 42 unknown"})");
            return FakeMonitoringService::reply(200);
        });
    }
    // The base is torn down while service_ still exists, since members are destroyed after
    // TearDown; the variable and the scratch folder are given up after that.
    void TearDown() override {
        CameraServerFixture::TearDown();
        unsetenv("SSL_CERT_FILE");
        removeTree(scratch_);
    }
    void startWorker() {
        const auto reply = call("POST", "/api/agent/set_config",
                                R"({"monitoring_service_address":")" + service_.address() +
                                    R"(","monitoring_service_port":")" + std::to_string(service_.tokenPort()) +
                                    R"(","quorbal_monitoring_client_secret":"station-client-secret",)"
                                    R"("quorbal_monitoring_device_id":"station-1","monitoring_request_frequency":20,)"
                                    R"("recognition_image_sending_enable":false,"monitoring_getting_tasks":false})");
        ASSERT_EQ(reply.body, R"({"code":0,"data":null})");
    }
    void queueRecognition(const std::string& sid) {
        exec("INSERT INTO recognition_queue(created_at, updated_at, sid, method_of_selection, position_relevance, "
             "product_code, product_category, product_name, product_weight, response_time_ms) VALUES "
             "(CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, '" + sid + "', 'recognition', 'top1', '42', '', 'Apple', 0.5, 120)");
    }
    // The path is copied into the returned string while the store mutex is still held; the lock is
    // released after that.
    std::string imagesFolder() {
        std::lock_guard<std::mutex> lock(server_->storeMutex());
        return server_->config().at("product_prediction_data_folder_path").toString();
    }
    // A non-zero code is recorded as a failure but does not stop the test; where data is null,
    // getObject gives a null pointer and its first use throws.
    Poco::JSON::Object::Ptr data(const HttpReply& reply) {
        const auto root = Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>();
        EXPECT_EQ(root->getValue<int>("code"), 0) << reply.body;
        return root->getObject("data");
    }
    Poco::JSON::Object::Ptr status() { return data(call("GET", "/api/agent/status")); }
    // Refused posts are left out, so the size is the number of accepted ones: with "bad" refused
    // between two good records it reaches 2, not 3.
    std::vector<std::string> delivered() {
        std::vector<std::string> sids;
        for (const auto& post : service_.requests(Route::PostRecognition))
            if (post.answeredStatus == 200) sids.push_back(sessionOf(post));
        return sids;
    }

    // Atomic because the test changes it while the handler may be reading it on another thread.
    // Declared before service_, it is destroyed after it and so outlives the handler.
    std::atomic<bool> refusing_{true};
    FakeMonitoringService service_{[] {
        FakeMonitoringService::Options options;
        options.tls = true;
        return options;
    }()};
    std::string scratch_ = makeScratchFolder("rejected-road");
};

TEST_F(RejectedRecognitionsRoadTest, ARefusedRecordWaitsAsideAndGoesOutAgainOnceTheServiceTakesIt) {
    for (const char* sid : {"good-1", "bad", "good-2"}) queueRecognition(sid);
    // Taken while the row is still queued: a rejection moves it out of recognition_queue, and the
    // id is needed for the comparison and the retry below.
    const std::string badId = rows("SELECT id FROM recognition_queue WHERE sid = 'bad'").at(0);
    std::filesystem::create_directories(imagesFolder());
    writeFile(imagesFolder() + "/bad.jpg", "JPEG-bad");
    startWorker();
    // Two deliveries with "bad" queued between them show that a refused record does not hold up
    // the one behind it.
    ASSERT_TRUE(waitUntil([&] { return delivered().size() == 2; }, 10s));
    EXPECT_EQ(delivered(), (std::vector<std::string>{"good-1", "good-2"}));

    Poco::JSON::Object::Ptr rejected;
    // The variable keeps the object of the last poll, so the checks below read the same status
    // answer that satisfied the wait.
    ASSERT_TRUE(waitUntil([&] {
        rejected = status()->getObject("rejected");
        return rejected->getValue<int>("count") == 1;
    }, 10s));
    EXPECT_EQ(rejected->getValue<int>("lastStatus"), 422);
    EXPECT_EQ(rejected->getValue<std::string>("lastReason"), "Unprocessable Entity");
    EXPECT_FALSE(rejected->isNull("lastRejectedAt"));
    EXPECT_EQ(status()->getObject("queue")->getValue<int>("depth"), 0);
    const auto listed = data(call("GET", "/api/agent/rejected"));
    ASSERT_EQ(listed->getArray("items")->size(), 1u);
    const auto item = listed->getArray("items")->getObject(0);
    EXPECT_EQ(item->getValue<std::string>("sid"), "bad");
    EXPECT_EQ(std::to_string(item->getValue<Poco::Int64>("id")), badId);
    EXPECT_EQ(item->getValue<std::string>("replyBody"), R"({"error":"product 42 unknown"})");
    // One time format in the route: both times as UTC ISO 8601.
    for (const char* time : {"createdAt", "rejectedAt"})
        EXPECT_TRUE(std::regex_match(item->getValue<std::string>(time), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
            << time << ": " << item->getValue<std::string>(time);
    EXPECT_EQ(readFile(Engine::Test::rejectedPictureFolder(imagesFolder()) + "/bad.jpg"), "JPEG-bad");

    const struct {
        const char* name;
        std::string body;
    } badBodies[] = {
        {"ids not an array", R"({"ids":"1"})"},
        {"ids empty", R"({"ids":[]})"},
        {"id not an integer", R"({"ids":["x"]})"},
        {"not an object", "[1]"},
        {"not JSON", "ids=1"},
    };
    for (const auto& row : badBodies) {
        EXPECT_EQ(call("POST", "/api/agent/retry_rejected", row.body).body, R"({"code":-6200,"data":null})")
            << "case: " << row.name;
    }
    EXPECT_EQ(rows("SELECT COUNT(*) FROM rejected_recognitions"), std::vector<std::string>{"1"});

    // Flipped before the retry; in the other order the resent record could meet the 422 again and
    // return to the rejections.
    refusing_ = false;
    const auto retried = call("POST", "/api/agent/retry_rejected", R"({"ids":[)" + badId + "]}");
    EXPECT_EQ(retried.body, R"({"code":0,"data":{"requeued":[)" + badId + "]}}");
    ASSERT_TRUE(waitUntil([&] { return delivered().size() == 3; }, 10s));
    EXPECT_EQ(delivered().back(), "bad");
    ASSERT_TRUE(waitUntil([&] { return status()->getObject("queue")->getValue<int>("depth") == 0; }, 10s));
    EXPECT_EQ(status()->getObject("rejected")->getValue<int>("count"), 0);
    EXPECT_EQ(data(call("POST", "/api/agent/retry_rejected", ""))->getArray("requeued")->size(), 0u)
        << "an empty body asks for every rejection: none left";
}

TEST_F(RejectedRecognitionsRoadTest, MetricsAreValidPrometheusTextWithTheRunningTotals) {
    for (const char* sid : {"good-1", "bad", "good-2"}) queueRecognition(sid);
    startWorker();
    ASSERT_TRUE(waitUntil([&] { return status()->getObject("rejected")->getValue<int>("count") == 1; }, 10s));
    ASSERT_TRUE(waitUntil([&] { return delivered().size() == 2; }, 10s));
    // The stand-in counts a post when it answers; the queue row goes a moment later.
    ASSERT_TRUE(waitUntil([&] { return status()->getObject("queue")->getValue<int>("depth") == 0; }, 10s));
    // No route matches this path, so it is the one request counted under the group "other" below.
    call("GET", "/no/such/route");

    const auto reply = call("GET", "/api/agent/metrics");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    // Matches a whole line by the newlines on both sides, so a total of 1 is not found in a line
    // ending in 12. The first line of the body has no newline before it and cannot match.
    const auto has = [&](const std::string& line) { return reply.body.find("\n" + line + "\n") != std::string::npos; };
    EXPECT_TRUE(has("sightra_queue_depth 0")) << reply.body;
    EXPECT_TRUE(has("sightra_recognitions_delivered_total 2")) << reply.body;
    EXPECT_TRUE(has("sightra_recognitions_rejected_total 1")) << reply.body;
    EXPECT_TRUE(has("sightra_rejected_recognitions 1")) << reply.body;
    EXPECT_TRUE(has("sightra_monitoring_connected 1")) << reply.body;
    EXPECT_TRUE(has("sightra_monitoring_hold_seconds 0")) << reply.body;
    EXPECT_TRUE(has("sightra_local_requests_total{group=\"other\"} 1")) << reply.body;
    EXPECT_FALSE(has("sightra_local_requests_total{group=\"agent\"} 0")) << reply.body;

    const std::string scrape = scratch_ + "/scrape.txt";
    const std::string verdict = scratch_ + "/promtool.txt";
    writeFile(scrape, reply.body);
    // The shell is there for the redirections; both output streams land in the file shown when the
    // check fails. If promtool is not installed, the shell exits with 127 and the test fails too.
    ChildProcess promtool("/bin/sh", {"-c", "promtool check metrics < '" + scrape + "' > '" + verdict + "' 2>&1"});
    const auto code = promtool.waitForExit(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << readFile(verdict) << "\n" << reply.body;
}

}  // namespace
}  // namespace quorbal::Testing
