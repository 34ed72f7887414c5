#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <Poco/JSON/Parser.h>

#include "camera-sim/camera_sim_server.h"
#include "camera-sim/sim_packages.h"
#include "fake_monitoring_service.h"
#include "http_exchange.h"
#include "log_reader.h"
#include "s3_client_provider.h"
#include "s3rver_process.h"
#include "server.h"
#include "station_settings.h"
#include "temp_home.h"
#include "wait_until.h"

namespace quorbal::Testing {
namespace {

using namespace std::chrono_literals;

const std::string kDevice = "station-1";

// A whole station: the server with its monitoring worker, the camera simulator, s3rver and the
// monitoring stand-in (production mode, so TLS trusted through SSL_CERT_FILE).
class RemoteTasksRoad : public ::testing::Test {
protected:
    RemoteTasksRoad() {
        FakeMonitoringService::Options options;
        options.tls = true;
        options.deviceId = kDevice;
        service_ = std::make_unique<FakeMonitoringService>(options);
        setenv("SSL_CERT_FILE", service_->certificateFile().c_str(), 1);
        CameraSim::SimOptions camera;
        // Port 0 lets the system choose a free one; connect() reads it back through port().
        camera.port = 0;
        camera.stepMs = 0;
        camera_ = std::make_unique<CameraSim::CameraSimServer>(camera);
        camera_->start();
        storage_ = std::make_shared<Engine::Sync::S3ClientProvider>(s3rver_.endpoint(), s3rver_.bucket(),
                                                                    S3rverProcess::kAccessKey,
                                                                    S3rverProcess::kSecretKey);
        server_ = std::make_unique<Engine::Test::Server>(0, folder_ + "/service.db", quickMonitoringPasses());
        server_->start();
    }
    // The server goes first, while the services its worker talks to still exist and before the
    // folder holding its database is removed.
    ~RemoteTasksRoad() override {
        server_.reset();
        unsetenv("SSL_CERT_FILE");
        removeTree(folder_);
    }

    std::string setConfig(const std::string& body) {
        return httpRequest(server_->boundPort(), "POST", "/api/agent/set_config", body, "application/json").body;
    }

    void connect() {
        ASSERT_EQ(setConfig(R"({"device_ip":"127.0.0.1","device_port":")" + std::to_string(camera_->port()) +
                            R"(","monitoring_service_address":")" + service_->address() +
                            R"(","monitoring_service_port":")" + std::to_string(service_->tokenPort()) +
                            R"(","quorbal_monitoring_client_secret":"station-client-secret",)"
                            R"("quorbal_monitoring_device_id":")" + kDevice +
                            R"(","monitoring_request_frequency":50,"file_storage_service_address":")" +
                            s3rver_.endpoint() + R"(","file_storage_service_bucket":")" + s3rver_.bucket() +
                            R"(","file_storage_service_login":"S3RVER","file_storage_service_password":"S3RVER"})"),
                  R"({"code":0,"data":null})");
    }

    // uploadFile takes a path, so the content passes through a scratch file that the next call
    // overwrites.
    void putObject(const std::string& key, const std::string& content) {
        const std::string path = folder_ + "/upload";
        writeFile(path, content);
        std::string url;
        ASSERT_TRUE(storage_->uploadFile(path, key, url));
    }

    // The report of the task, once the worker sent it.
    TaskReport reportOf(const std::string& id) {
        TaskReport found;
        Testing::waitUntil(
            [&] {
                for (const auto& report : service_->reports()) {
                    if (report.taskId == id) {
                        found = report;
                        return true;
                    }
                }
                return false;
            },
            20s);
        return found;
    }

    std::string folder_ = makeScratchFolder("remote-tasks");
    // Declared as a member object, so it is already constructed when the constructor body asks it
    // for the endpoint and bucket.
    S3rverProcess s3rver_;
    std::shared_ptr<Engine::Sync::S3ClientProvider> storage_;
    std::unique_ptr<FakeMonitoringService> service_;
    std::unique_ptr<CameraSim::CameraSimServer> camera_;
    std::unique_ptr<Engine::Test::Server> server_;
};

// Reads one text member from a JSON report. Poco throws if the text is no object or the member is
// missing, which fails the test.
std::string member(const std::string& json, const std::string& name) {
    return Poco::JSON::Parser().parse(json).extract<Poco::JSON::Object::Ptr>()->getValue<std::string>(name);
}

}  // namespace

// Every task type queued at the stand-in runs against the simulator and s3rver and is reported.
TEST_F(RemoteTasksRoad, EachTaskTypeEndsConfirmedRejectedOrReported) {
    // Must be in the storage before task 5 is fetched, as that task names this key as its
    // filePath.
    putObject("firmware/1.9.0.bin", CameraSim::makeFirmwarePackage("SIM-BOARD-A1", "1.9.0", "image"));
    // The full address under which the agent's own uploads must appear: endpoint, bucket, fixed
    // folders and then the device.
    const std::string prefix = s3rver_.endpoint() + "/" + s3rver_.bucket() + "/QuorbalMonitoring/RecognitionModules/" +
                               kDevice + "/";
    service_->enqueueTask("1", "exec_command", R"({"kind":"camera","cmd":"reboot","args":{}})");
    service_->enqueueTask("2", "download_config_file", R"({"any":1})");
    service_->enqueueTask("3", "download_recognition_backup_file", R"({"recognitionType":"t","extension":"evo"})");
    // Restores the file that task 3 uploads: its path is the bucket-relative form of the address
    // expected for task 3. The order of the queue therefore matters.
    service_->enqueueTask("4", "upload_recognition_backup_file",
                          R"({"exportType":"s3","recognitionType":"t","filePath":"QuorbalMonitoring/RecognitionModules/)" +
                              kDevice + R"(/Backups/)" + kDevice + R"(.evo"})");
    service_->enqueueTask("5", "upload_update_file",
                          R"({"exportType":"s3","filePath":"firmware/1.9.0.bin","isDowngrade":false})");
    // A known task type with an unknown camera command, which must be rejected and not reported as
    // an error.
    service_->enqueueTask("6", "exec_command", R"({"kind":"camera","cmd":"reboot_now","args":{}})");
    service_->enqueueTask("7", "upload_update_file", R"({"exportType":"ftp","filePath":"a","isDowngrade":false})");
    service_->enqueueTask("8", "download_log_file");
    connect();

    const auto reboot = reportOf("1");
    EXPECT_EQ(reboot.kind, "confirm");
    EXPECT_EQ(reboot.body, R"({"value":{"code":0,"data":null}})");
    const auto config = reportOf("2");
    EXPECT_EQ(config.kind, "confirm");
    // Finding the prefix at position 0 means that the url starts with it; the rest of the name is
    // left open.
    EXPECT_EQ(member(config.body, "url").rfind(prefix + kDevice + "_", 0), 0u) << config.body;
    const auto backup = reportOf("3");
    EXPECT_EQ(backup.kind, "confirm");
    // Unlike the configuration and log uploads, the backup has a fixed name, which is what lets
    // task 4 know its path in advance.
    EXPECT_EQ(member(backup.body, "url"), prefix + "Backups/" + kDevice + ".evo");
    const auto restore = reportOf("4");
    EXPECT_EQ(restore.kind, "confirm") << restore.body;
    EXPECT_EQ(restore.body, "{}");
    const auto upgrade = reportOf("5");
    EXPECT_EQ(upgrade.kind, "confirm") << upgrade.body;
    EXPECT_EQ(upgrade.body, "{}");
    const auto unknown = reportOf("6");
    EXPECT_EQ(unknown.kind, "reject");
    // The description names the task type, exec_command, and not the command reboot_now that was
    // sent in it.
    EXPECT_EQ(member(unknown.body, "description"), "Неизвестная команда: exec_command");
    const auto ftp = reportOf("7");
    // An unsupported storage type ends as an error, with a general text in error and the actual
    // reason in description.
    EXPECT_EQ(ftp.kind, "error");
    EXPECT_EQ(member(ftp.body, "error"), "Обработанное исключение");
    EXPECT_EQ(member(ftp.body, "description"), "Неподдерживаемый тип файлового хранилища");
    const auto log = reportOf("8");
    EXPECT_EQ(log.kind, "confirm");
    EXPECT_EQ(member(log.body, "url").rfind(prefix + "Logs/", 0), 0u) << log.body;
}

// A configuration upload is confirmed first; then monitoring is rebuilt off the worker with the new period.
TEST_F(RemoteTasksRoad, ConfigurationUploadIsConfirmedThenMonitoringRebuilt) {
    // The log may already hold lines from earlier tests in this process, so only the lines after
    // this mark are counted.
    const size_t mark = logMessages().size();
    const auto reinits = [mark] {
        const auto lines = logMessages();
        return std::count(lines.begin() + static_cast<std::ptrdiff_t>(mark), lines.end(),
                          std::string("Monitoring started after reinit;"));
    };
    putObject("configs/period.json", R"({"monitoring_request_frequency":60})");
    service_->enqueueTask("9", "upload_config_file", R"({"exportType":"s3","filePath":"configs/period.json"})");
    connect();

    const auto report = reportOf("9");
    EXPECT_EQ(report.kind, "confirm");
    EXPECT_EQ(report.body, "{}");
    // Once by set_config, once by the task.
    Testing::waitUntil([&] { return reinits() >= 2; }, 10s);
    // The wait above ends at two or more, so this equality also catches a third start logged by
    // then.
    EXPECT_EQ(reinits(), 2);
    // Taken after both starts were logged, so the two further fetches show a worker that keeps
    // running after the rebuild.
    const auto fetches = service_->requestCount(MonitoringRoute::GetTask);
    EXPECT_TRUE(service_->waitForCount(MonitoringRoute::GetTask, fetches + 2, 10s)) << "the rebuilt worker runs";
    // The rebuilt worker logs in afresh, after the confirmation went out.
    const auto requests = service_->requests();
    // The number of requests stands for "not found", since no index can reach it; the ASSERT_LT
    // below relies on that.
    size_t confirmed = requests.size();
    size_t lastLogin = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
        if (requests[i].route == MonitoringRoute::ConfirmTask && requests[i].taskId == "9") confirmed = i;
        // Keeps the last login. With the requests Token, GetTask, ConfirmTask, Token, confirmed is
        // 2 and lastLogin is 3, which is the order wanted; a login before the confirmation alone
        // would leave lastLogin at 0.
        if (requests[i].route == MonitoringRoute::Token) lastLogin = i;
    }
    ASSERT_LT(confirmed, requests.size());
    EXPECT_GT(lastLogin, confirmed);
    // The server's own threads use the same store, so its configuration is read under the lock.
    std::lock_guard<std::mutex> lock(server_->storeMutex());
    EXPECT_EQ(server_->config().at("monitoring_request_frequency").convert<long long>(), 60);
}

// The service's file keeps its old rules: stored as sent. What no reader here can use is reported with
// the task, and the worker that then cannot start says why in the status.
TEST_F(RemoteTasksRoad, AConfigurationFileWithUnusableSettingsIsStoredAndReported) {
    // One known setting with a value of the wrong type and one key the agent does not know: two
    // different reasons to be unusable.
    putObject("configs/bad.json", R"({"monitoring_request_frequency":"fast","devise_ip":"10.0.0.1"})");
    service_->enqueueTask("12", "upload_config_file", R"({"exportType":"s3","filePath":"configs/bad.json"})");
    connect();

    const auto report = reportOf("12");
    // Unusable settings do not turn the task into an error; the confirmation carries them in its
    // body.
    EXPECT_EQ(report.kind, "confirm");
    const auto body = Poco::JSON::Parser().parse(report.body).extract<Poco::JSON::Object::Ptr>();
    const auto unusable = body->getArray("unusable");
    // getArray gives a null pointer if the member is missing, so this must hold before the size is
    // read.
    ASSERT_TRUE(unusable) << report.body;
    ASSERT_EQ(unusable->size(), 2u) << report.body;
    EXPECT_EQ(unusable->getObject(0)->getValue<std::string>("key"), "monitoring_request_frequency");
    EXPECT_EQ(unusable->getObject(1)->getValue<std::string>("key"), "devise_ip");
    EXPECT_TRUE(logContains("handleUploadConfigFile: stored, but not usable: monitoring_request_frequency (expected "
                            "a whole number), devise_ip (no setting of this agent);"));

    const std::string expected = "Unable to start monitoring: Expected integer64 for config key: monitoring_request_frequency";
    std::string lastError;
    Testing::waitUntil(
        [&] {
            // Asks for the status afresh on each try, because the failed start happens on another
            // thread after the task was confirmed.
            const auto status = Poco::JSON::Parser()
                                    .parse(httpRequest(server_->boundPort(), "GET", "/api/agent/status").body)
                                    .extract<Poco::JSON::Object::Ptr>();
            const auto monitoring = status->getObject("data")->getObject("monitoring");
            // A null lastError is turned into an empty text, as Poco would throw when converting
            // it to a string.
            lastError = monitoring->isNull("lastError") ? "" : monitoring->getValue<std::string>("lastError");
            return lastError == expected;
        },
        10s);
    // Repeats the comparison outside the wait, so a timeout fails the test and shows the last text
    // seen.
    EXPECT_EQ(lastError, expected);
    std::lock_guard<std::mutex> lock(server_->storeMutex());
    // Even the key that no setting matches is kept with its value.
    EXPECT_EQ(server_->config().at("devise_ip").convert<std::string>(), "10.0.0.1");
}

// A remote command that changes what the attributes show has them posted again on a later pass.
TEST_F(RemoteTasksRoad, SettingCommandPostsTheAttributesAgain) {
    connect();
    ASSERT_TRUE(service_->waitForCount(MonitoringRoute::PostAttributes, 1, 10s));
    // Three more fetches give the worker further passes in which it could wrongly post again; the
    // count must still be exactly 1. Without this, the second post below might come from the
    // passing of time and not from the command.
    const auto fetches = service_->requestCount(MonitoringRoute::GetTask);
    ASSERT_TRUE(service_->waitForCount(MonitoringRoute::GetTask, fetches + 3, 10s));
    ASSERT_EQ(service_->requestCount(MonitoringRoute::PostAttributes), 1u) << "posted once while nothing changed";

    service_->enqueueTask("10", "exec_command", R"({"kind":"camera","cmd":"set_sync_limit","args":{"limit":5}})");

    EXPECT_EQ(reportOf("10").kind, "confirm");
    // Waits for a total of 2, the first post included, because the new one may come on a pass
    // after the confirmation.
    EXPECT_TRUE(service_->waitForCount(MonitoringRoute::PostAttributes, 2, 10s));
}

}  // namespace quorbal::Testing
