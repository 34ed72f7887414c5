#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "device_data_provider.h"
#include "driver.h"
#include "fake_http_peer.h"
#include "fake_monitoring_service.h"
#include "log_reader.h"
#include "migrated_database.h"
#include "monitoring_driver.h"
#include "recognition_records.h"
#include "rejected_recognitions.h"
#include "s3_client_provider.h"
#include "s3rver_process.h"
#include "server.h"
#include "task_handler_provider.h"
#include "temp_home.h"
#include "wait_until.h"

namespace quorbal::Engine::Sync {
namespace {

using namespace std::chrono_literals;
using Testing::FakeMonitoringService;
using Route = Testing::MonitoringRoute;
using Utils::Models::Task;
namespace Store = quorbal::Engine::Test;

// Part of the device paths on the service and of the object keys in the storage, so the expected
// values below are built from it.
const std::string kDevice = "station-1";
const std::string kSecret = "station-client-secret";

// A Boost.JSON object keeps its members in the order they were parsed, so comparing this list
// checks the order in which the fields were sent, not only their presence.
std::vector<std::string> keysOf(const boost::json::object& object) {
    std::vector<std::string> keys;
    for (const auto& member : object) keys.emplace_back(member.key());
    return keys;
}

// `mark` is the number of log messages before the step under test. Whole messages are compared,
// and the count lets a test demand exactly one.
size_t linesSince(size_t mark, const std::string& message) {
    const auto all = Testing::logMessages();
    size_t count = 0;
    for (size_t i = mark; i < all.size(); ++i) count += all[i] == message ? 1 : 0;
    return count;
}

// For messages that end in text the tests do not fix, such as a library's error description.
bool lineSinceStartsWith(size_t mark, const std::string& prefix) {
    const auto all = Testing::logMessages();
    for (size_t i = mark; i < all.size(); ++i)
        if (all[i].rfind(prefix, 0) == 0) return true;
    return false;
}

// A worker in production mode (one TLS client) against the stand-in service, with the queue of a
// real server's database.
class MonitoringLoopTest : public ::testing::Test {
protected:
    // The order matters: the service supplies the certificate, the variable must name it before a
    // TLS client is made, and the driver needs the server it is given.
    MonitoringLoopTest() {
        FakeMonitoringService::Options options;
        options.tls = true;
        service_ = std::make_unique<FakeMonitoringService>(options);
        setenv("SSL_CERT_FILE", service_->certificateFile().c_str(), 1);
        server_ = std::make_unique<Store::Server>(0, folder_ + "/service.db");
        // The server's own worker calls the default address, where nothing listens: its lines would
        // fall among those the tests read.
        if (const auto own = server_->monitoringDriver()) own->stop();
        camera_ = std::make_shared<Driver::SightraDriver>("127.0.0.1", camera_peer_.port(), 2s);
        device_ = std::make_shared<DeviceDataProvider>(camera_);
        MonitoringDriver::Options driverOptions;
        driverOptions.requestTimeout = 3s;
        // Token expiry and holds follow now_, while the waits between passes stay in real time. A
        // test can therefore skip 30 seconds of a hold without the worker missing a pass.
        driverOptions.clock = [this] { return now_.load(); };
        driver_ = std::make_unique<MonitoringDriver>(server_.get(), driverOptions);
    }
    ~MonitoringLoopTest() override {
        // The driver holds a plain pointer to the server, so its worker must end and the driver go
        // before the server does. The server in turn goes before the folder with its database is
        // removed.
        driver_->stop();
        driver_.reset();
        server_.reset();
        unsetenv("SSL_CERT_FILE");
        Testing::removeTree(folder_);
    }

    // Without `storage` no picture is uploaded. Without `tasks` a built-in handler finds its
    // provider expired, which one row of the task outcome table relies on.
    void start(std::int64_t intervalMs, const std::shared_ptr<S3ClientProvider>& storage = nullptr,
               const std::shared_ptr<TaskHandlerProvider>& tasks = nullptr) {
        driver_->start(service_->address(), std::to_string(service_->tokenPort()), true, true, intervalMs, kSecret,
                       kDevice, images_, storage, tasks, device_);
    }

    // A provider on the test's s3rver that retries without a noticeable pause.
    static std::shared_ptr<S3ClientProvider> storageOn(const Testing::S3rverProcess& s3rver) {
        return std::make_shared<S3ClientProvider>(s3rver.endpoint(), s3rver.bucket(),
                                                  Testing::S3rverProcess::kAccessKey,
                                                  Testing::S3rverProcess::kSecretKey, 10ms);
    }

    // Puts one recognition in the queue and returns its row id. With `values` 0 it has no
    // alternatives. The mutex is needed because tests also call this while the worker uses the
    // same session.
    std::int64_t queueRecognition(const std::string& sid, int values) {
        std::lock_guard<std::mutex> lock(server_->storeMutex());
        const std::int64_t id = Store::insertRecognition(server_->session(), sid, "scale", "top1", "42", "Fruit",
                                                        "Apple", 1.25, 350);
        // Counts from 1, so the first alternative gets code 42, the same as the recognition
        // itself, and the second gets 43.
        for (int top = 1; top <= values; ++top) {
            Store::insertRecognitionValue(server_->session(), std::to_string(41 + top), "Fruit",
                                         top == 1 ? "Apple" : "Pear", top == 1 ? 0.875 : 0.125, id, top);
        }
        return id;
    }
    // Takes the store mutex itself, so it must not be called by a thread that already holds it:
    // std::mutex cannot be locked twice.
    bool queueEmpty() {
        std::lock_guard<std::mutex> lock(server_->storeMutex());
        return !Store::selectOldestRecognition(server_->session()).has_value();
    }
    // Waits until the worker starts another task fetch, so the pass before it has ended.
    void waitForNextPass() {
        // The fetch that ends this wait may belong to a pass already under way. Tests that need a
        // pass to run from its very start call this twice.
        const size_t fetched = service_->requestCount(Route::GetTask);
        ASSERT_TRUE(service_->waitForCount(Route::GetTask, fetched + 1, 10s));
    }

    // The worker's clock for token expiry and holds: moved by the tests only.
    std::atomic<std::int64_t> now_{MonitoringDriver::systemTicks()};
    std::string folder_ = Testing::makeScratchFolder("monitoring-loop");
    std::string images_ = Testing::makeScratchFolder("monitoring-images");
    std::unique_ptr<FakeMonitoringService> service_;
    Testing::FakeHttpPeer camera_peer_;  // answers 404: the attribute list holds the rows that need no camera
    std::unique_ptr<Store::Server> server_;
    std::shared_ptr<Driver::SightraDriver> camera_;
    std::shared_ptr<DeviceDataProvider> device_;
    std::unique_ptr<MonitoringDriver> driver_;
};

TEST_F(MonitoringLoopTest, OnePassReportsAttributesOneRecognitionWithItsPictureAndOneTask) {
    Testing::S3rverProcess s3rver;
    auto storage = storageOn(s3rver);
    const std::int64_t id = queueRecognition("sid-a", 2);
    const std::string picture = images_ + "/sid-a.jpg";
    Testing::writeFile(picture, "JPEG-sid-a");
    // Queued before start(), as are the recognition and the picture, so the first pass finds
    // everything it has to deliver.
    service_->enqueueTask("7", "probe", R"({"k":1})");
    // The handler runs on the worker thread. What it leaves in task.result becomes the body of the
    // confirmation checked below.
    driver_->registerTaskHandler("probe", [](Task& task) {
        EXPECT_EQ(boost::json::serialize(task.data), R"({"k":1})");
        task.result["url"] = "U";
    });
    const size_t mark = Testing::logMessages().size();
    start(20, storage);
    // The confirmation is the last call of the pass, so by now the attributes and the recognition
    // have gone out as well.
    ASSERT_TRUE(service_->waitForCount(Route::ConfirmTask, 1, 20s));
    // Two more passes give a wrong second post the chance to appear; the checks for exactly one
    // would mean little without them.
    waitForNextPass();
    waitForNextPass();
    driver_->stop();

    ASSERT_EQ(service_->attributeLists().size(), 1u) << "accepted once, not posted again";
    const auto attributes = boost::json::parse(service_->requests(Route::PostAttributes).at(0).body).as_array();
    EXPECT_EQ(attributes.at(0).as_object().at("key"), "board");
    EXPECT_EQ(attributes.back().as_object().at("key"), "OS");

    // The expected URL comes from the same makeObjectUrl() the product code offers, so this pins
    // down the bucket and the key but not how a URL is put together.
    const std::string key = "QuorbalMonitoring/RecognitionModules/" + kDevice + "/Images/sid-a.jpg";
    const std::string url = makeObjectUrl(s3rver.endpoint(), s3rver.bucket(), key);
    const auto posts = service_->requests(Route::PostRecognition);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].path, "/api/v1/devices/station-1/recognition");
    EXPECT_EQ(posts[0].bearerToken(), service_->lastAccessToken());
    const auto payload = boost::json::parse(posts[0].body).as_object();
    EXPECT_EQ(keysOf(payload),
              (std::vector<std::string>{"recognition_session", "response_time_ms", "method_of_selection",
                                        "position_relevance", "product_code", "product_category", "product_name",
                                        "product_weight", "top_recognition", "recognition_image_url"}));
    EXPECT_EQ(payload.at("recognition_session"), "sid-a");
    EXPECT_EQ(payload.at("response_time_ms"), 350);
    EXPECT_EQ(payload.at("method_of_selection"), "scale");
    EXPECT_EQ(payload.at("position_relevance"), "top1");
    // The queue holds the code as the text "42", but the service must receive a number.
    EXPECT_EQ(payload.at("product_code"), 42);
    // 1.25 and 0.125 are exact in binary, so they survive the way through database and JSON and
    // can be compared without a tolerance.
    EXPECT_EQ(payload.at("product_weight").as_double(), 1.25);
    EXPECT_EQ(std::string(payload.at("recognition_image_url").as_string()), url);
    const auto& tops = payload.at("top_recognition").as_array();
    ASSERT_EQ(tops.size(), 2u);
    EXPECT_EQ(keysOf(tops[0].as_object()),
              (std::vector<std::string>{"product_code", "product_name", "product_category", "product_rate"}));
    EXPECT_EQ(tops[0].at("product_code"), 42);
    EXPECT_EQ(tops[1].at("product_name"), "Pear");
    EXPECT_EQ(tops[1].at("product_rate").as_double(), 0.125);

    // Read back from the storage, because the local file is gone by then and the log line alone
    // would not prove that the bytes arrived.
    const std::vector<char> stored = storage->GetObjectData(key);
    EXPECT_EQ(std::string(stored.begin(), stored.end()), "JPEG-sid-a");
    EXPECT_FALSE(std::filesystem::exists(picture)) << "the upload removes the local picture";
    EXPECT_TRUE(queueEmpty());

    const auto reports = service_->reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "confirm");
    EXPECT_EQ(reports[0].taskId, "7");
    EXPECT_EQ(reports[0].body, R"({"url":"U"})");

    // The list needs a single element type to be deduced, hence the std::string around the plain
    // literals.
    for (const std::string& line : {"Uploaded image через S3ClientProvider, URL: " + url + ";",
                                   std::string("loop(): sended recognition;"),
                                   "loop(): deleted recognition from queue with id: " + std::to_string(id) + ";",
                                   std::string("Received task: id=7 type=probe;")}) {
        EXPECT_EQ(linesSince(mark, line), 1u) << line;
    }
    EXPECT_TRUE(lineSinceStartsWith(mark, "Recognition payload JSON: {\"recognition_session\":\"sid-a\""));
}

TEST_F(MonitoringLoopTest, RefusedRecognitionIsRetriedWithItsStoredImageUrlBeforeAnyTask) {
    Testing::S3rverProcess s3rver;
    auto storage = storageOn(s3rver);
    queueRecognition("sid-a", 0);
    queueRecognition("../b", 1);  // never a path: its picture counts as missing
    Testing::writeFile(images_ + "/sid-a.jpg", "JPEG-sid-a");
    // Only the first post is refused. The three posts awaited below are then sid-a, sid-a again
    // and "../b".
    service_->scriptNext(Route::PostRecognition, FakeMonitoringService::reply(503));
    const size_t mark = Testing::logMessages().size();
    start(20, storage);
    ASSERT_TRUE(service_->waitForCount(Route::PostRecognition, 3, 20s));
    waitForNextPass();
    driver_->stop();

    const auto posts = service_->recognitions();
    ASSERT_EQ(posts.size(), 3u);
    const std::string url = posts[0]->getValue<std::string>("recognition_image_url");
    EXPECT_FALSE(url.empty());
    EXPECT_EQ(posts[1]->getValue<std::string>("recognition_session"), "sid-a");
    EXPECT_EQ(posts[1]->getValue<std::string>("recognition_image_url"), url) << "read back from the queue row";
    // A recognition without alternatives is sent with an empty array, not with the member left
    // out.
    EXPECT_EQ(posts[0]->getArray("top_recognition")->size(), 0u);
    EXPECT_EQ(posts[2]->getValue<std::string>("recognition_session"), "../b");
    // The missing picture does not hold the recognition back: it is sent with an empty URL.
    EXPECT_EQ(posts[2]->getValue<std::string>("recognition_image_url"), "");

    EXPECT_EQ(linesSince(mark, "Uploaded image через S3ClientProvider, URL: " + url + ";"), 1u) << "one upload";
    EXPECT_EQ(linesSince(mark, "Recognition POST failed: Service Unavailable;"), 1u);
    // The path is joined without being normalised, so the ".." shows in the message as it was
    // given.
    EXPECT_EQ(linesSince(mark, "Local image not found: " +
                                   (std::filesystem::path(images_) / "../b.jpg").string() + ";"),
              1u);
    // The refused post ends its pass: the next device request is the same recognition again.
    const auto requests = service_->requests();
    // at() throws if no request was answered with 503, so a failing run ends here instead of
    // reading past the list.
    size_t refused = 0;
    while (requests.at(refused).answeredStatus != 503) ++refused;
    // Logins are skipped because a token request may fall between the two posts. A task fetch is
    // not skipped: finding one here would mean that the pass went on after the refusal.
    size_t next = refused + 1;
    while (requests.at(next).route == Route::Token) ++next;
    EXPECT_EQ(requests.at(next).route, Route::PostRecognition);
    EXPECT_TRUE(queueEmpty());
}

TEST_F(MonitoringLoopTest, TaskOutcomesAreReportedAsTheirKind) {
    struct Row {
        const char* name;
        std::string type;
        TaskHandler handler;  // registered for `type`; none: the built-in table
        std::string kind;
        // Empty means the body is not compared, as in the row whose description comes from the
        // system's own error text.
        std::string body;
        std::string logPrefix;  // a line that must follow; empty: none
    };
    // Task ids are the row numbers starting at 1. The ids in the log prefixes and the at(6)
    // further down therefore depend on the order of the rows, and a row put in the middle shifts
    // them.
    const std::vector<Row> rows = {
        {"unknown type", "reboot", nullptr, "reject", R"({"description":"Неизвестная задача: reboot"})", ""},
        {"result confirmed", "probe", [](Task& task) { task.result["url"] = "U"; }, "confirm", R"({"url":"U"})", ""},
        {"empty result confirmed", "probe", [](Task&) {}, "confirm", "{}", ""},
        {"hardware error without result", "probe",
         [](Task&) { throw Utils::Errors::HardwareException("IMAGE_NOT_FOUND", "Нет снимка"); }, "error",
         R"({"error":"IMAGE_NOT_FOUND","description":"Нет снимка"})",
         "Task=probe with id=4 failed with driver error: IMAGE_NOT_FOUND, description: Нет снимка"},
        {"hardware error with result", "probe",
         [](Task& task) {
             // A result set before the exception is not lost: the error report carries it in
             // "value" as JSON text within a string, which is why its quotes are escaped.
             task.result["a"] = 1;
             throw Utils::Errors::HardwareException("CAMERA_BUSY", "Занято");
         },
         "error", R"({"error":"CAMERA_BUSY","description":"Занято","value":"{\"a\":1}"})",
         "serialized json error:{\"a\":1};"},
        {"unknown hardware command", "exec_command",
         [](Task&) { throw Utils::Errors::HardwareException("UNKNOWN_HARDWARE_COMMAND", "no such command"); },
         "reject", R"({"description":"Неизвестная команда: exec_command"})", ""},
        {"boost system error", "probe",
         [](Task&) {
             throw boost::system::system_error(boost::system::errc::make_error_code(boost::system::errc::io_error));
         },
         "error", "", "Task=probe with id=7 failed with boost exception: "},
        {"standard exception", "probe", [](Task&) { throw std::runtime_error("boom"); }, "error",
         R"({"error":"Обработанное исключение","description":"boom"})",
         "Task=probe with id=8 failed with std exception: boom, trace: "},
        {"handler provider gone", "download_config_file", nullptr, "confirm", "{}",
         "task_handler_provider_ expired, can't execute handler"},
    };
    start(10);
    int id = 0;
    for (const Row& row : rows) {
        ++id;
        // Registered before the task is queued, so the running worker cannot fetch the task while
        // the handler is still missing. Registering "probe" again replaces the handler of the row
        // before.
        if (row.handler) driver_->registerTaskHandler(row.type, row.handler);
        const size_t mark = Testing::logMessages().size();
        const size_t reportsBefore = service_->reports().size();
        service_->enqueueTask(std::to_string(id), row.type);
        // Waits for the request that carries this task's id, which is its report, whatever kind
        // the report turns out to be.
        ASSERT_TRUE(service_->waitForRequest(
            [&](const Testing::ServiceRequest& request) { return request.taskId == std::to_string(id); }, 10s))
            << "case: " << row.name;
        // Lets the pass end, so that lines logged after the report, or a second report for the
        // same task, would be there to see.
        waitForNextPass();
        const auto reports = service_->reports();
        ASSERT_EQ(reports.size(), reportsBefore + 1) << "case: " << row.name << ": exactly one report";
        EXPECT_EQ(reports.back().kind, row.kind) << "case: " << row.name;
        if (!row.body.empty()) {
            EXPECT_EQ(reports.back().body, row.body) << "case: " << row.name;
        }
        if (!row.logPrefix.empty()) {
            EXPECT_TRUE(lineSinceStartsWith(mark, row.logPrefix)) << "case: " << row.name << ": " << row.logPrefix;
        }
    }
    // Index 6 is the seventh report, from the row with the Boost error. Only the fixed parts of
    // its body are checked.
    const auto boostReport = boost::json::parse(service_->reports().at(6).body).as_object();
    EXPECT_EQ(boostReport.at("error"), "Системная ошибка");
    // The handler threw before it set a result, so there is none to pass on.
    EXPECT_FALSE(boostReport.contains("value"));
    // The call stack is one frame per line.
    const auto lines = Testing::logMessages();
    // The trace is part of one log message with line breaks inside. Finding frame 1 at the start
    // of a line shows that at least two frames follow the text.
    bool stackShown = false;
    for (const auto& line : lines) {
        if (line.rfind("Task=probe with id=8", 0) == 0) stackShown = line.find("\n 1# ") != std::string::npos;
    }
    EXPECT_TRUE(stackShown);
}

TEST_F(MonitoringLoopTest, FailedConfirmationIsOnlyLoggedAndBadTaskRepliesAreDroppedSilently) {
    driver_->registerTaskHandler("probe", [](Task&) {});
    service_->scriptNext(Route::ConfirmTask, FakeMonitoringService::reply(500));
    device_->attributes_sent = true;  // keeps attribute posts out of the log
    start(10);
    service_->enqueueTask("7", "probe");
    ASSERT_TRUE(service_->waitForCount(Route::ConfirmTask, 1, 10s));
    waitForNextPass();
    EXPECT_TRUE(Testing::logContains("Failed to confirm task 7: Internal Server Error"));
    // The service records the confirmation although it answered 500, so this one report is the
    // confirmation itself. A task that was done is not reported as failed because that call
    // failed.
    EXPECT_EQ(service_->reports().size(), 1u) << "no error report follows";

    struct Row {
        const char* name;
        Testing::ScriptedReply reply;
    };
    // Each reply lacks a usable task in its own way: null, an error status, the wrong kind of
    // root, or a member that is missing or of the wrong type.
    const Row rows[] = {
        {"null body", FakeMonitoringService::reply(200, "null")},
        {"status 500", FakeMonitoringService::reply(500)},
        {"not an object", FakeMonitoringService::reply(200, "[1]")},
        {"type missing", FakeMonitoringService::reply(200, R"({"id":"9","data":{}})")},
        {"id not a string", FakeMonitoringService::reply(200, R"({"id":9,"type":"probe","data":{}})")},
        {"data not an object", FakeMonitoringService::reply(200, R"({"id":"9","type":"probe","data":[]})")},
    };
    for (const Row& row : rows) {
        waitForNextPass();
        service_->scriptNext(Route::GetTask, row.reply);
        const size_t mark = Testing::logMessages().size();
        // The first wait lets the worker fetch the scripted reply, the second shows that the pass
        // which handled it has ended.
        waitForNextPass();
        waitForNextPass();
        const auto all = Testing::logMessages();
        // Every line since the mark is checked, so a warning about the bad reply would fail the
        // row: it has to look just like an empty task queue.
        for (size_t i = mark; i < all.size(); ++i)
            EXPECT_EQ(all[i], "No tasks available;") << "case: " << row.name;
        EXPECT_EQ(service_->reports().size(), 1u) << "case: " << row.name;
    }
}

TEST_F(MonitoringLoopTest, AttributesArePostedUntilAcceptedAndAgainAfterAnUpdate) {
    service_->scriptNext(Route::PostAttributes, FakeMonitoringService::reply(500));
    start(10);
    ASSERT_TRUE(service_->waitForCount(Route::PostAttributes, 2, 10s));
    // Two further passes in which a third post would show if the accepted one had not been
    // remembered.
    waitForNextPass();
    waitForNextPass();
    EXPECT_EQ(service_->requestCount(Route::PostAttributes), 2u) << "accepted on the second post";
    // Clears the flag from this thread while the worker runs; the next pass then posts the list
    // again.
    driver_->attributes_update();
    ASSERT_TRUE(service_->waitForCount(Route::PostAttributes, 3, 10s));
    waitForNextPass();
    EXPECT_EQ(service_->requestCount(Route::PostAttributes), 3u);
}

// A broken queue ends only the recognition step: the task step still runs in the same pass.
TEST_F(MonitoringLoopTest, QueueFailureLeavesTheTaskStepRunning) {
    {
        // The block ends the lock before start(). Held any longer, it would block the worker's
        // queue step instead of letting it fail.
        std::lock_guard<std::mutex> lock(server_->storeMutex());
        server_->session() << "DROP TABLE recognition_values", Poco::Data::Keywords::now;
        server_->session() << "DROP TABLE recognition_queue", Poco::Data::Keywords::now;
    }
    driver_->registerTaskHandler("probe", [](Task&) {});
    service_->enqueueTask("5", "probe");
    const size_t mark = Testing::logMessages().size();
    start(10);
    ASSERT_TRUE(service_->waitForCount(Route::ConfirmTask, 1, 10s));
    waitForNextPass();
    driver_->stop();
    EXPECT_TRUE(lineSinceStartsWith(mark, "loop(): recognition queue exception: "));
    // With the tables gone nothing can be read from the queue, so nothing may be posted either.
    EXPECT_EQ(service_->requestCount(Route::PostRecognition), 0u);
}

// The sids of the recognition posts between two task fetches, pass by pass.
std::vector<std::vector<std::string>> postsPerPass(const std::vector<Testing::ServiceRequest>& requests) {
    // Starts with one open pass, and each task fetch opens the next. Posts 1, 2, 3, a fetch, posts
    // 4, 5 and a fetch give {1,2,3}, {4,5} and an empty last entry.
    std::vector<std::vector<std::string>> passes(1);
    for (const auto& request : requests) {
        if (request.route == Route::GetTask) passes.emplace_back();
        if (request.route != Route::PostRecognition) continue;
        const auto payload = boost::json::parse(request.body).as_object();
        passes.back().emplace_back(payload.at("recognition_session").as_string());
    }
    return passes;
}

TEST_F(MonitoringLoopTest, APassDeliversUpToItsSettingOldestFirst) {
    for (int i = 1; i <= 5; ++i) queueRecognition("sid-" + std::to_string(i), 0);
    DeliverySettings delivery;
    // Five recognitions with three to a pass give a pass of three and one of two.
    delivery.recognitions_per_pass = 3;
    driver_->setDeliverySettings(delivery);
    start(10);
    ASSERT_TRUE(service_->waitForCount(Route::PostRecognition, 5, 10s));
    waitForNextPass();
    driver_->stop();
    const auto passes = postsPerPass(service_->requests());
    // Two finished passes and the entry opened by the last fetch make three, so the two indexes
    // below exist.
    ASSERT_GE(passes.size(), 3u);
    EXPECT_EQ(passes[0], (std::vector<std::string>{"sid-1", "sid-2", "sid-3"}));
    EXPECT_EQ(passes[1], (std::vector<std::string>{"sid-4", "sid-5"}));
    EXPECT_TRUE(queueEmpty());
}

TEST_F(MonitoringLoopTest, AnAcceptedRecognitionIsNeverPostedAgainWhileItsRowCannotBeDeleted) {
    const std::int64_t first = queueRecognition("sid-a", 1);
    queueRecognition("sid-b", 0);
    {
        std::lock_guard<std::mutex> lock(server_->storeMutex());
        // SQLite then refuses each delete from the queue with this message as a constraint error,
        // which is why the log line checked below begins with "Constraint violation". The post
        // itself still succeeds.
        server_->session() << "CREATE TRIGGER keep_rows BEFORE DELETE ON recognition_queue BEGIN "
                              "SELECT RAISE(ABORT, 'disk I/O error'); END",
            Poco::Data::Keywords::now;
    }
    const size_t mark = Testing::logMessages().size();
    start(10);
    ASSERT_TRUE(service_->waitForCount(Route::PostRecognition, 1, 10s));
    for (int pass = 0; pass < 3; ++pass) waitForNextPass();
    // sid-b stays back too: while the row at the head cannot be removed, nothing overtakes it.
    EXPECT_EQ(service_->requestCount(Route::PostRecognition), 1u) << "neither the accepted one nor the next one";
    EXPECT_GE(linesSince(mark, "loop(): recognition queue exception: Constraint violation: disk I/O error;"), 3u) << "retried each pass";

    {
        std::lock_guard<std::mutex> lock(server_->storeMutex());
        server_->session() << "DROP TRIGGER keep_rows", Poco::Data::Keywords::now;
    }
    // With the trigger gone the old row is deleted without another post, so the second post is
    // already sid-b.
    ASSERT_TRUE(service_->waitForCount(Route::PostRecognition, 2, 10s));
    // Polled, because a row is deleted only after the service has answered its post.
    ASSERT_TRUE(Testing::waitUntil([&] { return queueEmpty(); }, 10s));
    waitForNextPass();
    driver_->stop();
    const auto posts = service_->recognitions();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0]->getValue<std::string>("recognition_session"), "sid-a");
    EXPECT_EQ(posts[1]->getValue<std::string>("recognition_session"), "sid-b");
    EXPECT_EQ(linesSince(mark, "loop(): deleted recognition from queue with id: " + std::to_string(first) + ";"), 1u);
    std::lock_guard<std::mutex> lock(server_->storeMutex());
    // sid-a had one alternative, so a zero here shows that the dependent rows went with the queue
    // row.
    EXPECT_EQ(Testing::queryRows(server_->session(), "SELECT COUNT(*) FROM recognition_values"),
              std::vector<std::string>{"0"});
}

TEST_F(MonitoringLoopTest, AnUploadedPictureUrlTheQueueCouldNotStoreIsNeitherLostNorUploadedAgain) {
    Testing::S3rverProcess s3rver;
    auto storage = storageOn(s3rver);
    const std::int64_t id = queueRecognition("sid-a", 0);
    Testing::writeFile(images_ + "/sid-a.jpg", "JPEG-sid-a");
    // Locks the store mutex itself, so it is called only where this thread does not hold it. A
    // column without a value comes back as the text "NULL".
    const auto storedUrl = [&] {
        std::lock_guard<std::mutex> lock(server_->storeMutex());
        return Testing::queryRows(server_->session(),
                                  "SELECT image_url FROM recognition_queue WHERE id = " + std::to_string(id));
    };
    {
        std::lock_guard<std::mutex> lock(server_->storeMutex());
        // Blocks every update of a queue row, so the URL of the uploaded picture cannot be stored
        // while reading and deleting still work.
        server_->session() << "CREATE TRIGGER keep_url BEFORE UPDATE ON recognition_queue BEGIN "
                              "SELECT RAISE(ABORT, 'disk I/O error'); END",
            Poco::Data::Keywords::now;
    }
    // Each post is refused, not just the first, which keeps the row in the queue while the storing
    // of its URL fails and later succeeds.
    service_->overrideRoute(Route::PostRecognition, FakeMonitoringService::reply(503));
    const size_t mark = Testing::logMessages().size();
    start(10, storage);
    // Three posts mean the worker came back to the same recognition several times with the URL
    // held in memory alone.
    ASSERT_TRUE(service_->waitForCount(Route::PostRecognition, 3, 10s));
    EXPECT_EQ(storedUrl(), std::vector<std::string>{"NULL"});
    EXPECT_TRUE(std::filesystem::exists(images_ + "/sid-a.jpg")) << "kept while only memory holds its URL";

    {
        std::lock_guard<std::mutex> lock(server_->storeMutex());
        server_->session() << "DROP TRIGGER keep_url", Poco::Data::Keywords::now;
    }
    const std::string key = "QuorbalMonitoring/RecognitionModules/" + kDevice + "/Images/sid-a.jpg";
    const std::string url = makeObjectUrl(s3rver.endpoint(), s3rver.bucket(), key);
    // Checked while posts are still refused. If the refusals were lifted first, the row could be
    // delivered and deleted before its URL was seen.
    EXPECT_TRUE(Testing::waitUntil([&] { return storedUrl() == std::vector<std::string>{url}; }, 10s))
        << "stored by a later pass";
    service_->clearOverrides();
    ASSERT_TRUE(Testing::waitUntil([&] { return queueEmpty(); }, 10s));
    driver_->stop();

    // Covers the posts made before the URL was stored as well: not one of them went out with an
    // empty or different URL.
    for (const auto& post : service_->recognitions())
        EXPECT_EQ(post->getValue<std::string>("recognition_image_url"), url);
    EXPECT_FALSE(std::filesystem::exists(images_ + "/sid-a.jpg"));
    // No file with the extra ending may stay behind next to the picture's old place.
    EXPECT_FALSE(std::filesystem::exists(images_ + "/sid-a.jpg.sending"));
    EXPECT_EQ(linesSince(mark, "Uploaded image через S3ClientProvider, URL: " + url + ";"), 1u) << "one upload";
    EXPECT_GE(linesSince(mark, "loop(): recognition queue exception: Constraint violation: disk I/O error;"), 1u);
}

TEST_F(MonitoringLoopTest, StorageLimitsDropTheOldestOncePerPassWhileTheServiceIsDown) {
    for (int i = 1; i <= 5; ++i) queueRecognition("sid-" + std::to_string(i), 0);
    // No login succeeds, so nothing can be delivered. The limits must apply all the same, or the
    // queue would grow without end during an outage.
    service_->overrideRoute(Route::Token, FakeMonitoringService::reply(503));
    DeliverySettings delivery;
    // With five queued and room for two, the oldest three have to go: sid-1 to sid-3.
    delivery.limits.max_queued_recognitions = 2;
    driver_->setDeliverySettings(delivery);
    const std::string dropped = "Storage limits reached: dropped 0 oldest pictures (0 bytes) and 3 oldest queued "
                                "recognitions;";
    start(10);
    ASSERT_TRUE(Testing::waitUntil([&] { return Testing::logCount(dropped) == 1; }, 10s));
    // Each pass tries to log in, so three more token requests stand for further passes that find
    // the queue within its limit and must not log a drop.
    const size_t tokenRequests = service_->requestCount(Route::Token);
    ASSERT_TRUE(service_->waitForCount(Route::Token, tokenRequests + 3, 10s));
    // Makes three again, one too many, so sid-4 is dropped and named in a line of its own.
    queueRecognition("sid-6", 0);
    ASSERT_TRUE(Testing::waitUntil(
        [&] { return Testing::logCount("Storage limits reached: dropped 0 oldest pictures (0 bytes) and 1 oldest "
                                       "queued recognitions;") == 1; },
        10s));
    driver_->stop();

    EXPECT_EQ(Testing::logCount(dropped), 1u) << "once, not again in the passes after";
    const Store::StorageDrops totals = server_->storageCounters().totals();
    // Three in the first drop and one in the second: the counters add up over passes.
    EXPECT_EQ(totals.recognitions, 4u);
    EXPECT_EQ(totals.pictures, 0u);
    std::lock_guard<std::mutex> lock(server_->storeMutex());
    EXPECT_EQ(Testing::queryRows(server_->session(), "SELECT sid FROM recognition_queue ORDER BY id"),
              (std::vector<std::string>{"sid-5", "sid-6"}));
}

// For recognition posts only: at() throws on a body without this member.
std::string sessionOf(const Testing::ServiceRequest& request) {
    return std::string(boost::json::parse(request.body).as_object().at("recognition_session").as_string());
}

TEST_F(MonitoringLoopTest, ARefusedRecognitionIsSetAsideWithItsAnswerAndPictureWhileTheNextGoOutInOrder) {
    // These answers concern the recognition itself, so sending it again would not help. The other
    // tests show 401 and 403 leading to a new login, 429 to a hold and 503 to a retry, with the
    // row kept in each case.
    const struct {
        const char* name;
        int status;
    } rows[] = {{"unknown product", 422}, {"bad body", 400}, {"no such thing", 404}, {"too large", 413}};
    for (const auto& row : rows) {
        // Service, driver and database are used again for each status, so what the last round
        // recorded must go before requests are counted.
        service_->clearRequests();
        for (const char* sid : {"sid-1", "sid-2", "sid-3"}) queueRecognition(sid, 1);
        Testing::writeFile(images_ + "/sid-2.jpg", "JPEG-sid-2");
        // The answer depends on the body, not on the number of the call, so sid-2 would be refused
        // again if it were sent twice.
        service_->overrideRoute(Route::PostRecognition, [&row](const Testing::ServiceRequest& request) {
            if (sessionOf(request) != "sid-2") return FakeMonitoringService::reply(200);
            return FakeMonitoringService::reply(row.status, R"({"error":"product 42 unknown"})");
        });
        const size_t mark = Testing::logMessages().size();
        start(10);
        ASSERT_TRUE(Testing::waitUntil([&] { return queueEmpty(); }, 10s)) << "case: " << row.name;
        waitForNextPass();
        driver_->stop();

        const auto requests = service_->requests();
        std::vector<std::string> posted;
        for (const auto& request : requests)
            if (request.route == Route::PostRecognition) posted.push_back(sessionOf(request));
        EXPECT_EQ(posted, (std::vector<std::string>{"sid-1", "sid-2", "sid-3"})) << "case: " << row.name;
        const auto passes = postsPerPass(requests);
        // A refused recognition does not use up the pass: sid-1 goes out in a pass of its own,
        // then sid-2 and sid-3 together. The search wants a pass with exactly these two.
        EXPECT_NE(std::find(passes.begin(), passes.end(), std::vector<std::string>{"sid-2", "sid-3"}), passes.end())
            << "case: " << row.name << ": the next one goes out in the same pass";
        {
            std::lock_guard<std::mutex> lock(server_->storeMutex());
            // Joins the columns into one text, for example `sid-2 422 {"error":"product 42
            // unknown"} 1`. The last number counts the alternatives kept with the row, and one was
            // queued.
            EXPECT_EQ(Testing::queryRows(server_->session(),
                                         "SELECT sid || ' ' || http_status || ' ' || reply_body || ' ' || "
                                         "json_array_length(recognition_values) FROM rejected_recognitions"),
                      std::vector<std::string>{"sid-2 " + std::to_string(row.status) +
                                               R"( {"error":"product 42 unknown"} 1)"})
                << "case: " << row.name;
            // The query above has no filter, so a row left here would appear in the result of the
            // next status.
            server_->session() << "DELETE FROM rejected_recognitions", Poco::Data::Keywords::now;
        }
        // The picture moves to the folder for rejected ones and keeps its name and content.
        EXPECT_EQ(Testing::readFile(Store::rejectedPictureFolder(images_) + "/sid-2.jpg"), "JPEG-sid-2")
            << "case: " << row.name;
        EXPECT_FALSE(std::filesystem::exists(images_ + "/sid-2.jpg")) << "case: " << row.name;
        const auto lines = Testing::logMessages();
        size_t refusedLines = 0;
        for (size_t i = mark; i < lines.size(); ++i)
            refusedLines += lines[i].rfind("Recognition refused by the service for good: ", 0) == 0 ? 1 : 0;
        EXPECT_EQ(refusedLines, 1u) << "case: " << row.name;
        EXPECT_EQ(driver_->health().lastError, "") << "case: " << row.name << ": the service is healthy";
        service_->clearOverrides();
    }
}

TEST_F(MonitoringLoopTest, ARefusedTokenMeansANewLoginAndTheSameRecognitionAgain) {
    for (const int status : {401, 403}) {
        service_->clearRequests();
        // A first recognition, delivered normally, so that the worker holds a working token before
        // one is refused.
        queueRecognition("sid-" + std::to_string(status), 0);
        start(10);
        ASSERT_TRUE(service_->waitForCount(Route::GetTask, 1, 10s)) << "case: " << status;
        const size_t logins = service_->requestCount(Route::Token);
        // Scripted before the next recognition is queued. The other way round, the worker could
        // post it before the refusal is in place.
        service_->scriptNext(Route::PostRecognition, FakeMonitoringService::reply(status));
        queueRecognition("sid-after-" + std::to_string(status), 0);
        ASSERT_TRUE(Testing::waitUntil([&] { return queueEmpty(); }, 10s)) << "case: " << status;
        driver_->stop();

        const auto posts = service_->requests(Route::PostRecognition);
        // Index 0 is the ordinary delivery, 1 the refused post and 2 the same recognition sent
        // again.
        ASSERT_EQ(posts.size(), 3u) << "case: " << status;
        EXPECT_EQ(posts[1].answeredStatus, status) << "case: " << status;
        EXPECT_EQ(sessionOf(posts[1]), sessionOf(posts[2])) << "case: " << status << ": sent again";
        EXPECT_EQ(posts[2].answeredStatus, 200) << "case: " << status;
        EXPECT_EQ(service_->requestCount(Route::Token), logins + 1) << "case: " << status << ": one new login";
        EXPECT_EQ(posts[2].bearerToken(), service_->lastAccessToken()) << "case: " << status;
        std::lock_guard<std::mutex> lock(server_->storeMutex());
        // Unlike 400 or 422, a refused token says nothing against the recognition, so it must not
        // be set aside.
        EXPECT_EQ(Testing::queryRows(server_->session(), "SELECT COUNT(*) FROM rejected_recognitions"),
                  std::vector<std::string>{"0"})
            << "case: " << status;
    }
}

// While held, passes still run (their storage limits drop a queued recognition's picture each time) but
// send nothing.
TEST_F(MonitoringLoopTest, RetryAfterHoldsEveryCallUntilTheClockReachesIt) {
    DeliverySettings delivery;
    delivery.limits.max_picture_bytes = 1;
    driver_->setDeliverySettings(delivery);
    // Each probe is a second recording of its sid, with a new picture over the limit for a pass to drop.
    const auto passRuns = [&] {
        Testing::writeFile(images_ + "/sid-probe.jpg", "probe");
        queueRecognition("sid-probe", 0);
        return Testing::waitUntil([&] { return !std::filesystem::exists(images_ + "/sid-probe.jpg"); }, 10s);
    };
    Testing::ScriptedReply busy = FakeMonitoringService::reply(429);
    busy.headers = {{"Retry-After", "7"}};
    service_->scriptNext(Route::PostRecognition, busy);
    queueRecognition("sid-a", 0);
    queueRecognition("sid-probe", 0);
    start(10);
    ASSERT_TRUE(service_->waitForCount(Route::PostRecognition, 1, 10s));
    const std::int64_t heldAt = now_.load();
    ASSERT_TRUE(passRuns());
    const size_t sent = service_->requests().size();
    for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(passRuns());
    EXPECT_EQ(service_->requests().size(), sent) << "not one call during the hold, tasks and logins included";
    const auto hold = driver_->health().hold;
    ASSERT_TRUE(hold);
    EXPECT_EQ(hold->untilTicks, heldAt + 7 * 10000000LL);
    EXPECT_EQ(hold->reason, "monitoring answered 429 with Retry-After: 7");

    now_ += 6 * 10000000LL;
    for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(passRuns());
    EXPECT_EQ(service_->requests().size(), sent) << "six seconds on: still held";

    now_ += 1 * 10000000LL;
    ASSERT_TRUE(service_->waitForCount(Route::PostRecognition, 2, 10s));
    ASSERT_TRUE(Testing::waitUntil([&] { return queueEmpty(); }, 10s));
    driver_->stop();
    EXPECT_FALSE(driver_->health().hold);
    const auto posts = service_->requests(Route::PostRecognition);
    EXPECT_EQ(sessionOf(posts.at(1)), "sid-a") << "the held recognition stayed at the head";
    EXPECT_EQ(service_->requests().at(sent).route, Route::PostRecognition) << "the first call after the hold";
}

// A service that takes the login and never answers does not hold the worker's stop (a restart, an
// exit, a change of settings) for the whole time-out of the call: the stop ends the call.
TEST_F(MonitoringLoopTest, AStopEndsTheCallOfAServiceThatNeverAnswers) {
    MonitoringDriver::Options patient;
    patient.requestTimeout = 10min;
    // Replaces the fixture's driver, which was never started, because the time-out is fixed when a
    // driver is built.
    driver_ = std::make_unique<MonitoringDriver>(server_.get(), patient);
    Testing::ScriptedReply never = FakeMonitoringService::reply(200);
    // 600000 ms are ten minutes, as long as the call's own time-out, so neither a reply nor the
    // time-out can be what ends the wait.
    never.delayMs = 600000;
    service_->overrideRoute(Route::Token, never);
    start(1000);
    ASSERT_TRUE(service_->waitForCount(Route::Token, 1, 30s));

    // Run on another thread so the wait can be bounded and a stop that hangs is reported as a
    // failure. The future's destructor still waits for stop() to return.
    auto stopped = std::async(std::launch::async, [this] { driver_->stop(); });
    // Far below the call's own ten minutes: only ending the call lets the stop return this soon.
    ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(service_->requestCount(Route::Token), 1u) << "no call after the stop";
}

// A storage shedding load is not asked again until its Retry-After; the recognition keeps its place
// and its picture meanwhile, and the monitoring service still gets its other calls.
TEST_F(MonitoringLoopTest, StorageSlowDownHoldsTheUploadAndTheRecordWaitsWithItsPicture) {
    Testing::FakeHttpPeer storage;
    Testing::ScriptedReply slowDown;
    slowDown.status = 503;
    slowDown.contentType = "application/xml";
    slowDown.body = "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>";
    slowDown.headers = {{"Retry-After", "30"}};
    // Applies to every request, so the provider's own quick retries meet the same answer.
    storage.setDefault(slowDown);
    auto provider = std::make_shared<S3ClientProvider>(storage.baseUrl(), "bucket", "login", "password", 10ms);
    queueRecognition("sid-a", 0);
    Testing::writeFile(images_ + "/sid-a.jpg", "JPEG-sid-a");
    start(10, provider);
    ASSERT_TRUE(Testing::waitUntil([&] { return storage.requestCount() > 0; }, 10s));
    // Lets the pass that met the 503 end, its retries included, before the uploads are counted.
    waitForNextPass();
    const size_t puts = storage.requestCount();
    // The passes are seen through task fetches, which also shows that the hold of the storage does
    // not stop calls to the monitoring service.
    for (int pass = 0; pass < 3; ++pass) waitForNextPass();
    EXPECT_EQ(storage.requestCount(), puts) << "no upload during the hold";
    EXPECT_EQ(service_->requestCount(Route::PostRecognition), 0u) << "not sent without its picture";
    EXPECT_TRUE(std::filesystem::exists(images_ + "/sid-a.jpg"));
    const auto hold = driver_->health().hold;
    ASSERT_TRUE(hold);
    EXPECT_EQ(hold->reason, "storage answered 503 with Retry-After: 30");

    // The storage accepts uploads again before the clock moves, so the first attempt after the
    // hold succeeds.
    storage.setDefault(Testing::ScriptedReply{});
    // 30 seconds are 300,000,000 ticks and end the hold exactly.
    now_ += 30 * 10000000LL;
    ASSERT_TRUE(service_->waitForCount(Route::PostRecognition, 1, 10s));
    ASSERT_TRUE(Testing::waitUntil([&] { return queueEmpty(); }, 10s));
    driver_->stop();
    const auto posts = service_->recognitions();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]->getValue<std::string>("recognition_image_url"),
              makeObjectUrl(storage.baseUrl(), "bucket", "QuorbalMonitoring/RecognitionModules/" + kDevice +
                                                             "/Images/sid-a.jpg"));
    // The local picture may be gone by now, so the upload is checked by the body the storage
    // received.
    EXPECT_EQ(storage.lastRequest().body, "JPEG-sid-a");
}

}  // namespace
}  // namespace quorbal::Engine::Sync
