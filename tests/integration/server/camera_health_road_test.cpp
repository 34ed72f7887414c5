#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include "camera_server_fixture.h"
#include "log_reader.h"
#include "raw_reply_peer.h"
#include "wait_until.h"

namespace quorbal::Testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLost = R"({"code":-6103,"data":null})";
constexpr const char* kResult = R"({"code":0,"data":{"items":[{"id":"1001","score":0.9}],"sid":"s1"}})";

size_t linesWith(const std::string& fragment) {
    size_t count = 0;
    for (const auto& line : logMessages())
        if (line.find(fragment) != std::string::npos) ++count;
    return count;
}

size_t resultCalls(const FakeHttpPeer& camera) {
    size_t count = 0;
    for (const auto& request : camera.requests()) count += request.path == "/api/get_result" ? 1 : 0;
    return count;
}

ScriptedReply json(const std::string& body, int delayMs = 0) {
    ScriptedReply reply;
    reply.body = body;
    reply.delayMs = delayMs;
    return reply;
}

// The agent with three request threads allowed to wait on the camera, and quick camera calls bounded
// to 300 ms, so that a camera that hangs is told quickly.
class CameraHealthRoad : public CameraServerFixture {
protected:
    Engine::Test::ServerTimings timings() override {
        auto timings = quickMonitoringPasses();
        timings.cameraWaiters = 3;
        return timings;
    }
    void SetUp() override {
        CameraServerFixture::SetUp();
        ASSERT_EQ(call("POST", "/api/agent/set_config", R"({"camera_request_timeout_ms":300})").body,
                  R"({"code":0,"data":null})");
    }
    Poco::JSON::Object::Ptr cameraLink() {
        const auto reply = call("GET", "/api/agent/status");
        EXPECT_EQ(reply.status, 200);
        return Poco::JSON::Parser()
            .parse(reply.body)
            .extract<Poco::JSON::Object::Ptr>()
            ->getObject("data")
            ->getObject("cameraLink");
    }
    // Answers like the camera while `hung` is false; else holds the call far beyond the time-out.
    void serveResults(std::atomic<bool>& hung) {
        camera_.on("GET", "/api/get_result",
                   [&hung](const RecordedRequest&) { return hung ? json(kResult, 5000) : json(kResult); });
    }
};

TEST_F(CameraHealthRoad, ACameraThatStopsAnsweringFailsFastAndIsBackOnTheFirstAnswer) {
    // hangs: the camera's port takes the call and never answers; refuses: nothing listens there.
    for (const bool refusing : {false, true}) {
        SCOPED_TRACE(refusing ? "case: refuses" : "case: hangs");
        std::atomic<bool> hung{!refusing};
        auto peer = std::make_unique<FakeHttpPeer>();
        const std::uint16_t port = peer->port();
        // Every call to it hangs, not only the recognitions.
        peer->setDefault([&hung](const RecordedRequest&) { return hung ? json(kResult, 5000) : json(kResult); });
        pointCameraAt(port);
        if (refusing) peer.reset();
        const size_t lostBefore = linesWith("stopped answering");
        const size_t backBefore = linesWith("answers again after");

        // The first call waits for its time-out; the next ones get the same answer at once.
        EXPECT_EQ(call("GET", "/api/get_result").body, kLost);
        const size_t reached = refusing ? 0 : resultCalls(*peer);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(call("GET", "/api/get_result").body, kLost);
        auto link = cameraLink();
        EXPECT_FALSE(link->getValue<bool>("answering"));
        EXPECT_FALSE(link->isNull("notAnsweringSince"));
        EXPECT_FALSE(link->isNull("lastFailure"));
        // At most one trial call went out meanwhile; every other call failed at once.
        EXPECT_GE(link->getValue<int>("failedFastSinceThen"), 4);
        if (!refusing) {
            EXPECT_LE(resultCalls(*peer), reached + 1);
        }

        // The camera is back: the first call that reaches it lets every call through again.
        if (refusing) {
            peer = std::make_unique<FakeHttpPeer>(port);
            peer->setDefault(json(kResult));
        }
        hung = false;
        EXPECT_TRUE(waitUntil([&] { return call("GET", "/api/get_result").body != kLost; }, 10s));
        EXPECT_EQ(canonicalJson(call("GET", "/api/get_result").body), canonicalJson(kResult));
        link = cameraLink();
        EXPECT_TRUE(link->getValue<bool>("answering"));
        EXPECT_TRUE(link->isNull("notAnsweringSince"));
        EXPECT_EQ(link->getValue<int>("failedFastSinceThen"), 0);
        // Said once each way, not once per call.
        EXPECT_EQ(linesWith("stopped answering"), lostBefore + 1);
        EXPECT_EQ(linesWith("answers again after"), backBefore + 1);
    }
}

TEST_F(CameraHealthRoad, SlowCallsFillTheirShareAndTheRestOfTheApiStillAnswers) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    camera_.on("GET", "/api/get_device_info", [&](const RecordedRequest&) {
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [&] { return release; });
        return json(R"({"code":-6200})");
    });
    std::vector<std::thread> waiting;
    std::vector<std::string> replies(3);
    for (std::size_t i = 0; i < replies.size(); ++i)
        waiting.emplace_back([&, i] { replies[i] = call("GET", "/api/get_device_info").body; });
    ASSERT_TRUE(waitUntil([&] { return camera_.requestCount() == 3; }, 10s));

    // Every place is taken: camera routes are answered at once, as if the camera were lost.
    EXPECT_EQ(call("GET", "/api/get_result").body, kLost);
    const auto picture = call("GET", "/api/get_image");
    EXPECT_EQ(picture.status, 500);
    EXPECT_EQ(picture.body, R"({"code":-6103,"msg":"Camera lost"})");
    EXPECT_EQ(call("GET", "/download/t1.evo").status, 502);
    EXPECT_EQ(camera_.requestCount(), 3u);
    // The agent's own routes answer.
    const auto link = cameraLink();
    EXPECT_EQ(link->getValue<int>("waiting"), 3);
    EXPECT_EQ(link->getValue<int>("waitingLimit"), 3);
    EXPECT_EQ(link->getValue<int>("refusedWhileFull"), 3);
    EXPECT_TRUE(link->getValue<bool>("answering"));
    const auto metrics = call("GET", "/api/agent/metrics");
    EXPECT_NE(metrics.body.find("sightra_camera_requests_waiting 3\n"), std::string::npos);
    EXPECT_NE(metrics.body.find("sightra_camera_refused_while_full_total 3\n"), std::string::npos);
    EXPECT_EQ(call("GET", "/ui/").status, 200);

    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    released.notify_all();
    for (auto& thread : waiting) thread.join();
    // The camera answered, its own refusal included, and is never cut off for being slow.
    for (const auto& reply : replies) EXPECT_EQ(reply, R"({"code":-6200,"data":null})");
    EXPECT_TRUE(cameraLink()->getValue<bool>("answering"));
    EXPECT_EQ(cameraLink()->getValue<int>("waiting"), 0);
}

TEST_F(CameraHealthRoad, ACameraSlowerThanTheTrialPauseIsNeverCutOff) {
    // Slower than the 250 ms trial pause, well within the time-out: a loaded machine (Wine on two
    // cores) took more than the fixture's 300 ms for a 280 ms answer.
    ASSERT_EQ(call("POST", "/api/agent/set_config", R"({"camera_request_timeout_ms":3000})").body,
              R"({"code":0,"data":null})");
    camera_.on("GET", "/api/get_result", json(kResult, 280));
    std::vector<std::thread> tills;
    std::atomic<int> answered{0};
    for (int i = 0; i < 3; ++i) {
        tills.emplace_back([&] {
            for (int round = 0; round < 3; ++round)
                if (call("GET", "/api/get_result").body != kLost) ++answered;
        });
    }
    for (auto& till : tills) till.join();
    EXPECT_EQ(answered.load(), 9);
    EXPECT_EQ(cameraLink()->getValue<int>("failedFastSinceThen"), 0);
}

TEST_F(CameraHealthRoad, AnUploadIsNotDisturbedByQuickCallsThatFail) {
    std::atomic<bool> hung{true};
    serveResults(hung);
    camera_.on("POST", "/api/offline_upgrade", json(R"({"code":0})", 2000));
    camera_.on("GET", "/api/offline_upgrade_status", json(R"({"code":0,"msg":"upgrading","status":2})"));

    std::string uploaded;
    std::thread upload([&] {
        uploaded = call("POST", "/api/offline_upgrade", "--B\r\n\r\nfirmware\r\n--B--\r\n",
                        "multipart/form-data; boundary=B")
                       .body;
    });
    ASSERT_TRUE(waitUntil([&] { return camera_.requestCount() == 1; }, 10s));
    // Meanwhile the recognitions get no answer and fail at once; the status poll still reaches the camera.
    EXPECT_EQ(call("GET", "/api/get_result").body, kLost);
    EXPECT_EQ(call("GET", "/api/get_result").body, kLost);
    EXPECT_FALSE(cameraLink()->getValue<bool>("answering"));
    EXPECT_EQ(canonicalJson(call("GET", "/api/offline_upgrade_status").body),
              canonicalJson(R"({"code":0,"msg":"upgrading","status":2})"));
    upload.join();
    EXPECT_EQ(uploaded, R"({"code":0,"data":null})");
}

TEST_F(CameraHealthRoad, ATimeOutSettingThatCannotBeUsedLeavesTheCameraWorking) {
    camera_.on("GET", "/api/get_result", json(kResult));
    const struct {
        const char* value;
        const char* warning;
        bool refusedBySetConfig;  // only a configuration file from the service can still store it
    } rows[] = {
        {R"("soon")", "camera_request_timeout_ms is no integer: quick camera calls get 10000 ms;", true},
        {"5", "camera_request_timeout_ms 5 ms is below 100 ms: quick camera calls get 100 ms;", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("case: ") + row.value);
        const std::string body = std::string(R"({"camera_request_timeout_ms":)") + row.value + "}";
        if (row.refusedBySetConfig) {
            EXPECT_EQ(Poco::JSON::Parser()
                          .parse(call("POST", "/api/agent/set_config", body).body)
                          .extract<Poco::JSON::Object::Ptr>()
                          ->getValue<int>("code"),
                      -6200);
            {
                std::lock_guard<std::mutex> lock(server_->storeMutex());
                server_->config()["camera_request_timeout_ms"] = std::string("soon");
            }
            // Any saved setting rebuilds the camera link from the value held.
            ASSERT_EQ(call("POST", "/api/agent/set_config", R"({"logging_level":"info"})").body,
                      R"({"code":0,"data":null})");
        } else {
            ASSERT_EQ(call("POST", "/api/agent/set_config", body).body, R"({"code":0,"data":null})");
        }
        EXPECT_TRUE(logContains(row.warning));
        EXPECT_EQ(canonicalJson(call("GET", "/api/get_result").body), canonicalJson(kResult));
    }
}

}  // namespace
}  // namespace quorbal::Testing
