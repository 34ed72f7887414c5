// The log and configuration file tasks.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <spdlog/spdlog.h>

#include "data_folders.h"
#include "s3_client_provider.h"
#include "setting_check.h"
#include "setting_guard.h"
#include "store_access.h"
#include "log_holder.h"
#include "log_text.h"
#include "platform.h"
#include "task_conventions.h"
#include "task_handler_provider.h"

namespace quorbal::Engine::Sync {
namespace {

// With the default indent of 0, stringify writes no line breaks, so the text fits on one log line.
std::string compactJson(const Poco::JSON::Object& object) {
    std::ostringstream text;
    object.stringify(text);
    return text.str();
}

// Copies the file into the private temporary folder: the live log keeps being written, and the upload
// deletes what it sent.
std::string copyToTemporaryFile(const std::string& source) {
    const std::string copy = createTemporaryFile("log_", ".log");
    if (copy.empty()) throw std::runtime_error(kFileUnusable);
    try {
        // Through streams: on Windows the library's copy_file takes any two files of one drive for the
        // same file and refuses to copy.
        std::ifstream in(source, std::ios::binary);
        std::string refusal;
        const auto out = Platform::openPrivateNoFollow(copy, refusal);
        if (!in) throw std::runtime_error("cannot open " + source);
        if (!out) throw std::runtime_error("cannot open " + copy + ": " + refusal);
        char block[64 * 1024];
        while (in.read(block, sizeof(block)) || in.gcount() > 0) out->write(block, in.gcount());
        out->flush();
        if (in.bad() || !*out) throw std::runtime_error("cannot copy " + source);
    } catch (...) {
        FileRemoval removal(copy);
        throw;
    }
    return copy;
}

// The configuration parser and the store fail with the library's exceptions, whose what() is only the
// class name; the service must see the message.
[[noreturn]] void rethrowWithMessage(const Poco::Exception& error) {
    // Some Poco exceptions carry no message; displayText() then gives at least the name of the
    // exception.
    throw std::runtime_error(error.message().empty() ? error.displayText() : error.message());
}

}  // namespace

Test::AddressChange TaskHandlerProvider::addressChangeOfTasks() const {
    std::string address;
    {
        std::lock_guard<std::mutex> lock(*store_mutex_);
        const auto found = config_->find("monitoring_service_address");
        if (found != config_->end() && found->second.isString()) address = found->second.extract<std::string>();
    }
    // Over verified TLS the task comes from the service the credentials belong to, which may move them;
    // over plain HTTP it could come from whoever listens on the port.
    return address.rfind("https://", 0) == 0 ? Test::AddressChange::KeepsCredentials
                                              : Test::AddressChange::ClearsCredentials;
}

void TaskHandlerProvider::handleDownloadLogFile(Utils::Models::Task& task) {
    auto logger = LogHolder::instance().logger();
    auto storage = lockOrFail(s3_client_provider_, "S3ClientProvider expired; cannot upload log file to S3;",
                              kStorageGone);
    const std::string deviceId = readDeviceId(*config_, *store_mutex_);

    // Only the file of the current local day is offered; when there is none, the task fails before
    // a copy is made.
    const std::string logFile = getLogsFolder() + "/sightra_" + localDate() + ".log";
    if (!std::filesystem::exists(logFile)) {
        logger->error("Log file not found: {}", logFile);
        throw std::runtime_error("Файл не найден");
    }
    logger->flush();  // the copy holds every line written so far
    const std::string copy = copyToTemporaryFile(logFile);
    FileRemoval removal(copy);

    // The seconds in the name keep exports apart: two made in different seconds get different
    // keys.
    const std::string key = makeObjectKey(deviceId, "Logs/" + unixSeconds() + ".log");
    const std::string url = uploadOrFail(*storage, copy, key, "log file");
    task.result["url"] = url;
    logger->info("Log file was uploaded to S3: {};", Utils::logText(url));
}

void TaskHandlerProvider::handleDownloadConfigFile(Utils::Models::Task& task) {
    auto logger = LogHolder::instance().logger();
    if (task.data.empty()) {
        logger->error("handleDownloadConfigFile: empty payload");
        requireParameters(task);
    }
    auto storage = lockOrFail(s3_client_provider_, "S3ClientProvider expired; cannot upload config file to S3;",
                              kStorageGone);
    const std::string deviceId = readDeviceId(*config_, *store_mutex_);

    std::string json;
    std::string shown;
    {
        std::lock_guard<std::mutex> lock(*store_mutex_);
        Test::ConfigMap masked = *config_;
        Test::ConfigMap exported = *config_;
        for (auto& [key, value] : masked) {
            if (Test::isCredentialKey(key)) value = std::string(Test::kWithheldCredential);
        }
        // The file goes to the storage: the secret of the monitoring service is not the storage's to hold.
        for (auto& [key, value] : exported) {
            if (!Test::exportedToStorage(key)) value = std::string(Test::kWithheldCredential);
        }
        json = compactJson(*Test::configToJson(exported));
        shown = compactJson(*Test::configToJson(masked));
    }
    logger->info("Created json string from global config: {};", Utils::logText(shown));

    // The file holds the credentials in plain: private folder, owner-only, removed however this ends.
    const std::string path = writeTemporaryFile("config_", ".json", json, "Config json was saved to tmp directory: {};",
                                                "Unable to open file to write: {}");
    FileRemoval removal(path);

    const std::string key = makeObjectKey(deviceId, deviceId + "_" + localDate() + ".json");
    const std::string url = uploadOrFail(*storage, path, key, "config file");
    logger->info("Config was uploaded to S3: {};", Utils::logText(url));
    task.result["url"] = url;
}

namespace {

// The file is stored as the service sent it; what of it no reader here can use is said in the log and
// in the task's result ("unusable": [{"key", "reason"}]), so that the service's operator can mend it.
void reportUnusableSettings(const Poco::JSON::Object& values, Utils::Models::Task& task) {
    std::vector<Test::SettingMisfit> unusable = Test::misfitSettingsIn(values);
    for (const auto& key : Test::unknownSettingsIn(values)) unusable.push_back({key, "no setting of this agent"});
    if (unusable.empty()) return;
    boost::json::array entries;
    for (const auto& misfit : unusable) {
        boost::json::object entry;
        entry["key"] = misfit.key;
        entry["reason"] = misfit.reason;
        entries.push_back(std::move(entry));
    }
    task.result["unusable"] = std::move(entries);
    LogHolder::instance().logger()->warn("handleUploadConfigFile: stored, but not usable: {};",
                                         Utils::logText(Test::describeMisfits(unusable)));
}

}  // namespace

void TaskHandlerProvider::handleUploadConfigFile(Utils::Models::Task& task) {
    auto logger = LogHolder::instance().logger();
    if (task.data.empty()) {
        logger->error("handleUploadConfigFile: empty payload");
        requireParameters(task);
    }
    const std::string exportType = stringParameter(task.data, "exportType");
    const std::string filePath = stringParameter(task.data, "filePath");
    if (exportType != "s3") {
        logger->error("Unable to handle upload config file with export type={}, so task will be canceled;",
                      Utils::logText(exportType));
        throw std::logic_error(kUnsupportedStorage);
    }
    auto storage = lockOrFail(s3_client_provider_,
                              "S3ClientProvider expired; cannot download config file from S3;", kStorageGone);

    const std::vector<char> bytes = storage->GetObjectData(filePath);
    if (bytes.empty()) {
        logger->error("handleUploadConfigFile: incoming data empty or file not found in S3: {}", Utils::logText(filePath));
        throw std::runtime_error(kFileUnusable);
    }

    Poco::Dynamic::Var parsed;
    try {
        parsed = Poco::JSON::Parser().parse(std::string(bytes.begin(), bytes.end()));
    } catch (const Poco::Exception& error) {
        rethrowWithMessage(error);
    }
    if (parsed.type() != typeid(Poco::JSON::Object::Ptr)) {
        logger->error("handleUploadConfigFile: can't parse uploaded json");
        throw std::runtime_error("Ошибка обработки конфигурационных данных");
    }
    Poco::JSON::Object values = *parsed.extract<Poco::JSON::Object::Ptr>();
    // Who may reach the agent is decided on this PC only: such settings are left as they are.
    const std::vector<std::string> skipped = Test::localOnlySettingsIn(values);
    if (!skipped.empty()) {
        for (const auto& key : skipped) values.remove(key);
        boost::json::array names;
        for (const auto& key : skipped) names.emplace_back(key);
        task.result["skipped"] = std::move(names);
        logger->warn("handleUploadConfigFile: settings only this PC may change were skipped: {};",
                     Utils::logText(Test::joinedKeys(skipped)));
    }
    // A file exported here and sent back holds the secrets that stayed home as the mask: they stay as stored.
    for (const auto& key : values.getNames()) {
        const Poco::Dynamic::Var value = values.get(key);
        if (Test::isCredentialKey(key) && value.isString() && value.extract<std::string>() == Test::kWithheldCredential)
            values.remove(key);
    }
    reportUnusableSettings(values, task);
    std::vector<std::string> cleared;
    try {
        cleared = Test::saveConfiguration(values, *store_mutex_, store_->session(), store_->cipher(), *config_,
                                          addressChangeOfTasks());
    } catch (const Poco::Exception& error) {
        rethrowWithMessage(error);
    }
    if (!cleared.empty())
        logger->warn("handleUploadConfigFile: address changed without its credentials, cleared: {};",
                     Test::joinedKeys(cleared));
    logger->info("handleUploadConfigFile: global config update from {}", Utils::logText(filePath));

    if (on_config_changed_) {
        // The rebuild stops this worker and waits for it, so it must run elsewhere; that wait also lets
        // the current task finish and be confirmed before the new worker starts.
        std::thread(on_config_changed_).detach();
    }
}

}  // namespace quorbal::Engine::Sync
