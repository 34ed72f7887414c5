/*
 * Drives the file-transfer task handlers through the fixture and checks what each leaves behind:
 * the object in storage, the task result, the in-memory config, the log lines and the temporary
 * files. A test first prepares storage and config, then builds the provider, makes a task from a
 * type and a JSON text, and calls one handler directly. Success shows as a url or a skipped list
 * in the result, or as an empty result; failure shows as an exception whose kind and text are
 * compared. The config is shared with the server, so tests touch it under storeMutex and release
 * the lock before calling a handler.
 */
#include <chrono>
#include <future>
#include <thread>

#include <Poco/DateTimeFormatter.h>
#include <boost/json/serialize.hpp>
#include <Poco/JSON/Parser.h>
#include <Poco/LocalDateTime.h>

#include "log_holder.h"
#include "log_reader.h"
#include "migrated_database.h"
#include "task_handler_fixture.h"

#include <spdlog/spdlog.h>

namespace quorbal::Testing {
namespace {

// The DEV1 segment has to equal the configured quorbal_monitoring_device_id, since the expected
// object keys are built from this constant.
const std::string kPrefix = "QuorbalMonitoring/RecognitionModules/DEV1/";
// The trailing space counts: the object key follows it directly in the failure text.
const std::string kUploadFailed = "Ошибка подключения к файловому хранилищу ";

// Uses the local date, not UTC, because the config object's key is expected to carry the local
// day.
std::string today() {
    return Poco::DateTimeFormatter::format(Poco::LocalDateTime(), "%Y-%m-%d");
}

// A missing or non-string url gives an empty string, so a test fails on its comparison instead of
// throwing here.
std::string urlOf(const quorbal::Utils::Models::Task& task) {
    const auto* url = task.result.if_contains("url");
    return url != nullptr && url->is_string() ? std::string(url->get_string()) : std::string();
}

}  // namespace

TEST_F(TaskHandlerTest, LogFileGoesToStorageAndTheLiveLogStays) {
    // Written before the handler runs, so that finding it in the stored object proves the current
    // log's content was sent.
    quorbal::LogHolder::instance().logger()->info("line before the upload;");
    auto provider = makeProvider();
    auto task = makeTask("download_log_file", "{}");

    provider->handleDownloadLogFile(task);

    const std::string url = urlOf(task);
    const std::string prefix = objectUrl(kPrefix + "Logs/");
    // Has to stop the test on a mismatch: with an empty url the substr below would start past the
    // end and throw.
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    // What lies between the prefix and the four characters of ".log" is the time: 14 characters
    // after the prefix give 14 - 4 = 10 digits.
    const std::string seconds = url.substr(prefix.size(), url.size() - prefix.size() - 4);
    EXPECT_EQ(url.substr(url.size() - 4), ".log");
    // The name holds Unix time in whole seconds; 60 seconds either way leaves room for a slow
    // upload.
    EXPECT_NEAR(std::stoll(seconds), std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch()).count(), 60);
    // The length of the url for an empty key is the part before the key, so cutting it off leaves
    // the key that getObject expects.
    EXPECT_NE(getObject(url.substr(objectUrl("").size())).find("line before the upload;"), std::string::npos);
    EXPECT_TRUE(logContains("Log file was uploaded to S3: " + url + ";"));
    // The daily log keeps its file and its later lines.
    EXPECT_TRUE(std::filesystem::exists(todayLogPath()));
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(TaskHandlerTest, LogFileFailures) {
    {
        // Switched before the provider is made, so the handler meets the dead storage from its
        // first call.
        useDeadStorage();
        auto provider = makeProvider();
        auto task = makeTask("download_log_file", "{}");
        const Failure failure = failureOf([&] { provider->handleDownloadLogFile(task); });
        // The key contains a time the test can't predict, so it is cut out of the message. Neither
        // the fixed opening nor a key of the expected form contains " и ", so the first match
        // marks the key's end. Sizes and positions are both in bytes, which keeps the arithmetic
        // right for Cyrillic text.
        const std::string key = failure.message.substr(kUploadFailed.size(), failure.message.find(" и ") - kUploadFailed.size());
        EXPECT_EQ(failure.kind, "runtime");
        // Putting the message together again around the extracted key checks the fixed text on
        // both sides of it; the key itself is checked next.
        EXPECT_EQ(failure.message, kUploadFailed + key + " и загрузки файла в него");
        EXPECT_EQ(key.rfind(kPrefix + "Logs/", 0), 0u) << key;
        EXPECT_TRUE(logContains("Failed to upload log file to S3: " + key));
        EXPECT_TRUE(task.result.empty());
        EXPECT_TRUE(temporaryFiles().empty());
    }
    {
        // The block ends the lock before the handler starts; held longer, it would stall whatever
        // needs the same mutex during the call.
        std::lock_guard<std::mutex> lock(server_->storeMutex());
        server_->config().erase("quorbal_monitoring_device_id");
    }
    auto provider = makeProvider();
    auto task = makeTask("download_log_file", "{}");
    // Caught by its exact type because the lookup's own exception is expected to come through
    // unchanged, not turned into the upload failure seen above.
    try {
        provider->handleDownloadLogFile(task);
        ADD_FAILURE() << "no failure without a device id";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "invalid unordered_map<K, T> key");
    }
}

TEST_F(TaskHandlerTest, ConfigFileHoldsTheCredentialsButTheLogLineDoesNot) {
    {
        std::lock_guard<std::mutex> lock(server_->storeMutex());
        server_->config()["file_storage_service_password"] = std::string("pa55-word");
        server_->config()["quorbal_monitoring_client_secret"] = std::string("cl1ent-secret");
    }
    auto provider = makeProvider();
    // The content is arbitrary, but it can't be an empty object, which the handler rejects as an
    // empty payload.
    auto task = makeTask("download_config_file", R"({"any":1})");

    provider->handleDownloadConfigFile(task);

    const std::string key = kPrefix + "DEV1_" + today() + ".json";
    EXPECT_EQ(urlOf(task), objectUrl(key));
    // An absent object or one that isn't a JSON object makes this throw, which fails the test
    // before the members are compared.
    const auto stored = Poco::JSON::Parser().parse(getObject(key)).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(stored->getValue<std::string>("file_storage_service_password"), "pa55-word");
    // The storage holds its own credentials already, never the monitoring service's.
    EXPECT_EQ(stored->getValue<std::string>("quorbal_monitoring_client_secret"), "********");
    EXPECT_EQ(stored->getValue<std::string>("quorbal_monitoring_device_id"), "DEV1");
    EXPECT_EQ(stored->getValue<int>("monitoring_request_frequency"), 20000);

    // Without this flag the loop would also pass if the config line had never been logged.
    bool sawConfigLine = false;
    for (const auto& line : logMessages()) {
        EXPECT_EQ(line.find("pa55-word"), std::string::npos) << line;
        EXPECT_EQ(line.find("cl1ent-secret"), std::string::npos) << line;
        if (line.rfind("Created json string from global config: ", 0) == 0) {
            sawConfigLine = true;
            // The storage password is masked in the log although the uploaded file carries it in
            // clear, so the two texts can't come from one masking rule.
            EXPECT_NE(line.find(R"("file_storage_service_password":"********")"), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(sawConfigLine);
    EXPECT_TRUE(logContains("Config was uploaded to S3: " + objectUrl(key) + ";"));
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(TaskHandlerTest, ConfigFileFailuresLeaveNoFileBehind) {
    {
        auto provider = makeProvider();
        auto task = makeTask("download_config_file", "{}");
        const Failure failure = failureOf([&] { provider->handleDownloadConfigFile(task); });
        EXPECT_EQ(failure.kind, "runtime");
        EXPECT_EQ(failure.message, "Ошибка обработки входных параметров");
        EXPECT_TRUE(logContains("handleDownloadConfigFile: empty payload"));
        // Storage still works in this part, so an empty read means that the rejected task stored
        // nothing under today's key.
        EXPECT_TRUE(getObject(kPrefix + "DEV1_" + today() + ".json").empty());
    }
    // From here the payload is acceptable and the storage is what fails, which takes the handler
    // past its payload check to the upload.
    useDeadStorage();
    auto provider = makeProvider();
    auto task = makeTask("download_config_file", R"({"any":1})");
    const Failure failure = failureOf([&] { provider->handleDownloadConfigFile(task); });
    const std::string key = kPrefix + "DEV1_" + today() + ".json";
    EXPECT_EQ(failure.message, kUploadFailed + key + " и загрузки файла в него");
    EXPECT_TRUE(logContains("Failed to upload config file to S3: " + key));
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(TaskHandlerTest, UploadedConfigIsSavedThenMonitoringRebuiltOnAnotherThread) {
    putObject("configs/new.json", R"({"monitoring_request_frequency":30000,"file_storage_service_password":"s3cr3t"})");
    // Declared before the provider so that it outlives it, as the callback holds a reference. A
    // promise can be set once, so a second rebuild would throw in the callback.
    std::promise<std::thread::id> rebuilt;
    auto provider = makeProvider([&rebuilt] { rebuilt.set_value(std::this_thread::get_id()); });
    auto task = makeTask("upload_config_file", R"({"exportType":"s3","filePath":"configs/new.json"})");

    provider->handleUploadConfigFile(task);

    auto rebuild = rebuilt.get_future();
    // Has to be an assertion that ends the test: get() on a future that never becomes ready would
    // block forever.
    ASSERT_EQ(rebuild.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_NE(rebuild.get(), std::this_thread::get_id());
    {
        std::lock_guard<std::mutex> lock(server_->storeMutex());
        // The lock is needed for this read too, because the rebuild has been moved to another
        // thread.
        EXPECT_EQ(server_->config().at("monitoring_request_frequency").convert<long long>(), 30000);
        EXPECT_EQ(server_->config().at("file_storage_service_password").toString(), "s3cr3t");
    }
    // Nothing in this file was refused, so there is no skipped list to report.
    EXPECT_TRUE(task.result.empty());
    EXPECT_TRUE(logContains("handleUploadConfigFile: global config update from configs/new.json"));
}

// What decides who may reach the agent is this PC's alone: the service's file cannot reopen it.
TEST_F(TaskHandlerTest, UploadedConfigSkipsTheSettingsOnlyThisPcMayChangeAndNamesThem) {
    // The protected settings are mixed with one ordinary setting, to show that the refusal works
    // per setting and doesn't reject the whole file.
    putObject("configs/wide.json", R"({"admin_allowed_hosts":"0.0.0.0","allowed_origins":"http://a.example",)"
                                   R"("allowed_host_names":"a.example","plain_http_credentials_enable":true,)"
                                   R"("monitoring_request_frequency":30000})");
    auto provider = makeProvider();
    auto task = makeTask("upload_config_file", R"({"exportType":"s3","filePath":"configs/wide.json"})");

    provider->handleUploadConfigFile(task);

    // The names are expected in alphabetical order, not file order: the upload has allowed_origins
    // before allowed_host_names, the result has them the other way round.
    EXPECT_EQ(boost::json::serialize(task.result),
              R"({"skipped":["admin_allowed_hosts","allowed_host_names","allowed_origins",)"
              R"("plain_http_credentials_enable"]})");
    {
        std::lock_guard<std::mutex> lock(server_->storeMutex());
        EXPECT_EQ(server_->config().at("monitoring_request_frequency").convert<long long>(), 30000);
        // These are the values from before the upload: empty for the three lists, and "false" for
        // the switch below.
        for (const char* key : {"admin_allowed_hosts", "allowed_origins", "allowed_host_names"})
            EXPECT_EQ(server_->config().at(key).toString(), "") << "case: " << key;
        EXPECT_EQ(server_->config().at("plain_http_credentials_enable").toString(), "false");
    }
    {
        std::lock_guard<std::mutex> lock(server_->storeMutex());
        // The stored rows are checked as well as the map, since a value written only to the
        // database would come back at the next load. ORDER BY key puts
        // plain_http_credentials_enable last, hence "false" at the end.
        EXPECT_EQ(queryRows(server_->session(),
                            "SELECT value FROM configurations WHERE key IN ('admin_allowed_hosts', 'allowed_origins', "
                            "'allowed_host_names', 'plain_http_credentials_enable') ORDER BY key"),
                  (std::vector<std::string>{"", "", "", "false"}));
    }
    EXPECT_TRUE(logContains("handleUploadConfigFile: settings only this PC may change were skipped: "
                            "admin_allowed_hosts, allowed_host_names, allowed_origins, plain_http_credentials_enable;"));
}

// A configuration exported here and sent back leaves the secret that stayed home as it is.
TEST_F(TaskHandlerTest, UploadedConfigKeepsTheSecretThatWasNotExported) {
    // The eight asterisks are the mask the config export writes in place of this secret. On the
    // way back they have to mean "leave as it is", while the real values beside them are applied.
    putObject("configs/back.json", R"({"quorbal_monitoring_client_secret":"********","file_storage_service_password":"new-pw",)"
                                   R"("logging_level":"debug"})");
    {
        // Set before the upload, so that keeping the old secret can be told from storing the mask
        // or clearing the value.
        std::lock_guard<std::mutex> lock(server_->storeMutex());
        server_->config()["quorbal_monitoring_client_secret"] = std::string("cl1ent-secret");
    }
    auto provider = makeProvider();
    auto task = makeTask("upload_config_file", R"({"exportType":"s3","filePath":"configs/back.json"})");
    provider->handleUploadConfigFile(task);
    std::lock_guard<std::mutex> lock(server_->storeMutex());
    EXPECT_EQ(server_->config().at("quorbal_monitoring_client_secret").toString(), "cl1ent-secret");
    EXPECT_EQ(server_->config().at("file_storage_service_password").toString(), "new-pw");
    EXPECT_EQ(server_->config().at("logging_level").toString(), "debug");
}

// The service may move itself and keep the secret only when the task came over verified TLS.
TEST_F(TaskHandlerTest, UploadedConfigMovesTheServiceWithItsSecretOnlyOverTls) {
    putObject("configs/moved.json", R"({"monitoring_service_address":"https://moved.example"})");
    // What decides is the scheme of the address in force before the upload; the new address is
    // https in both cases.
    const struct {
        const char* name;
        const char* serviceAddress;
        const char* secretAfter;
    } cases[] = {
        {"from a service over TLS", "https://service.example", "cl1ent-secret"},
        {"from a plain HTTP service", "http://127.0.0.1", ""},
    };
    for (const auto& row : cases) {
        {
            // Both settings are put back each round, because the round before has left the moved
            // address and perhaps a cleared secret.
            std::lock_guard<std::mutex> lock(server_->storeMutex());
            server_->config()["monitoring_service_address"] = std::string(row.serviceAddress);
            server_->config()["quorbal_monitoring_client_secret"] = std::string("cl1ent-secret");
        }
        auto provider = makeProvider();
        auto task = makeTask("upload_config_file", R"({"exportType":"s3","filePath":"configs/moved.json"})");
        provider->handleUploadConfigFile(task);
        // Released at the end of the round, before the next one locks the same mutex.
        std::lock_guard<std::mutex> lock(server_->storeMutex());
        EXPECT_EQ(server_->config().at("monitoring_service_address").toString(), "https://moved.example")
            << "case: " << row.name;
        EXPECT_EQ(server_->config().at("quorbal_monitoring_client_secret").toString(), row.secretAfter)
            << "case: " << row.name;
    }
    // Exactly one line over both rounds: the plain HTTP case clears the secret, and the TLS case
    // mustn't log a clearing.
    EXPECT_EQ(logCount("handleUploadConfigFile: address changed without its credentials, cleared: "
                       "quorbal_monitoring_client_secret;"),
              1u);
}

TEST_F(TaskHandlerTest, UploadedConfigFailures) {
    putObject("configs/array.json", "[1,2]");
    // A valid new member stands beside an unsupported array, so a handler that applied members one
    // by one could leave a_new_key behind.
    putObject("configs/bad-member.json", R"({"a_new_key":"kept out","device_ip":[1]})");
    putObject("configs/broken.json", R"({"device_ip":)");
    struct Row {
        std::string name;
        std::string data;
        // Only kind and message are compared; the middle field is left empty in the rows.
        Failure expected;
        // Empty when the row expects no particular log line.
        std::string logLine;
    };
    const std::vector<Row> rows = {
        {"empty data", "{}", {"runtime", "", "Ошибка обработки входных параметров"},
         "handleUploadConfigFile: empty payload"},
        {"export type missing", R"({"filePath":"configs/array.json"})", {"system", "", "value is not a string"}, ""},
        {"file path a number", R"({"exportType":"s3","filePath":5})", {"system", "", "value is not a string"}, ""},
        {"not s3", R"({"exportType":"ftp","filePath":"configs/array.json"})",
         {"logic", "", "Неподдерживаемый тип файлового хранилища"},
         "Unable to handle upload config file with export type=ftp, so task will be canceled;"},
        {"object missing", R"({"exportType":"s3","filePath":"configs/none.json"})",
         {"runtime", "", "Внутренняя ошибка работы с запрашиваемым файлом"},
         "handleUploadConfigFile: incoming data empty or file not found in S3: configs/none.json"},
        {"array", R"({"exportType":"s3","filePath":"configs/array.json"})",
         {"runtime", "", "Ошибка обработки конфигурационных данных"}, "handleUploadConfigFile: can't parse uploaded json"},
        {"member of an unsupported kind", R"({"exportType":"s3","filePath":"configs/bad-member.json"})",
         {"runtime", "", "Invalid config value type"}, ""},
    };
    int rebuilds = 0;
    auto provider = makeProvider([&rebuilds] { ++rebuilds; });
    // Called on the spot so that the lock covers just the size read and is gone before the
    // handlers run.
    const auto before = [&] {
        std::lock_guard<std::mutex> lock(server_->storeMutex());
        return server_->config().size();
    }();
    for (const auto& row : rows) {
        auto task = makeTask("upload_config_file", row.data);
        const Failure failure = failureOf([&] { provider->handleUploadConfigFile(task); });
        EXPECT_EQ(failure.kind, row.expected.kind) << "case: " << row.name;
        EXPECT_EQ(failure.message, row.expected.message) << "case: " << row.name;
        if (!row.logLine.empty()) {
            EXPECT_TRUE(logContains(row.logLine)) << "case: " << row.name;
        }
    }
    // Kept out of the table because the text is the JSON parser's own; the test asks only for the
    // kind and for some message.
    auto broken = makeTask("upload_config_file", R"({"exportType":"s3","filePath":"configs/broken.json"})");
    const Failure syntax = failureOf([&] { provider->handleUploadConfigFile(broken); });
    EXPECT_EQ(syntax.kind, "runtime");
    EXPECT_FALSE(syntax.message.empty());

    std::lock_guard<std::mutex> lock(server_->storeMutex());
    // One check after all the failures is enough, as a member added by an earlier one would still
    // be counted here.
    EXPECT_EQ(server_->config().size(), before);
    EXPECT_EQ(server_->config().count("a_new_key"), 0u);
    EXPECT_EQ(rebuilds, 0);
}

// Every handler whose storage provider or camera driver is gone says so and fails with its text.
TEST_F(TaskHandlerTest, GoneReferencesFailEveryHandler) {
    using Provider = quorbal::Engine::Sync::TaskHandlerProvider;
    using Handler = void (Provider::*)(quorbal::Utils::Models::Task&);
    struct Row {
        std::string name;
        Handler handler;
        std::string data;
        bool storageGone;  // else the driver is gone
        std::string message;
        std::string logLine;
    };
    const std::string storageGone = "Внутренняя ошибка работы с файловым хранилищем";
    const std::string driverGone = "Внутренняя ошибка работы с устройством";
    // One payload serves the three upload handlers, so it joins the members they read. It has to
    // be complete, or a handler could fail on a missing member before it reaches the expired
    // reference.
    const std::string upload = R"({"exportType":"s3","filePath":"k","recognitionType":"r","isDowngrade":false})";
    const std::string download = R"({"recognitionType":"r","extension":"evo"})";
    // The firmware and backup upload handlers appear twice because they need both the camera and
    // the storage. The log lines all differ, so a line left by an earlier row can't satisfy a
    // later one.
    const std::vector<Row> rows = {
        {"log file", &Provider::handleDownloadLogFile, "{}", true, storageGone,
         "S3ClientProvider expired; cannot upload log file to S3;"},
        {"config download", &Provider::handleDownloadConfigFile, R"({"a":1})", true, storageGone,
         "S3ClientProvider expired; cannot upload config file to S3;"},
        {"config upload", &Provider::handleUploadConfigFile, upload, true, storageGone,
         "S3ClientProvider expired; cannot download config file from S3;"},
        {"firmware, storage", &Provider::handleUploadUpdateFile, upload, true, storageGone,
         "S3ClientProvider expired; cannot download update file from S3;"},
        {"firmware, driver", &Provider::handleUploadUpdateFile, upload, false, driverGone,
         "driver_instance_ expired; cannot upload update file to camera;"},
        {"backup download, driver", &Provider::handleDownloadRecognitionBackupFile, download, false, driverGone,
         "driver_instance_ expired; cannot download recognition file from camera;"},
        {"backup upload, driver", &Provider::handleUploadRecognitionBackupFile, upload, false, driverGone,
         "driver_instance_ expired; cannot upload recognition file from camera;"},
        {"backup upload, storage", &Provider::handleUploadRecognitionBackupFile, upload, true, storageGone,
         "S3ClientProvider expired; cannot download recognition backup file from S3;"},
    };
    for (const auto& row : rows) {
        // A row drops one of the references, so both are made available again before the next
        // provider is built.
        startCamera();
        if (!storage_) storage_ = makeStorage();
        // Built while both references are alive, so that the handler meets one that expired later,
        // not one that was never there.
        auto provider = makeProvider();
        // The fixture holds the only strong references.
        if (row.storageGone) storage_.reset(); else driver_.reset();
        auto task = makeTask("t", row.data);
        // The inner parentheses are required: a call binds tighter than .*, so the member pointer
        // has to be applied to the provider first.
        const Failure failure = failureOf([&] { ((*provider).*(row.handler))(task); });
        EXPECT_EQ(failure.kind, "runtime") << "case: " << row.name;
        EXPECT_EQ(failure.message, row.message) << "case: " << row.name;
        EXPECT_TRUE(logContains(row.logLine)) << "case: " << row.name;
    }
}

}  // namespace quorbal::Testing
