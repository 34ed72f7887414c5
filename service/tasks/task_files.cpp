// The log and configuration file tasks.
#include <filesystem>
#include <sstream>
#include <thread>

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <spdlog/spdlog.h>

#include "data_folders.h"
#include "s3_client_provider.h"
#include "store_access.h"
#include "log_holder.h"
#include "log_text.h"
#include "task_conventions.h"
#include "task_handler_provider.h"

namespace quorbal::Engine::Sync {
namespace {

// Exchanges the agent's log and configuration with the file storage. Both exports work from a
// temporary file: the log is copied, the configuration is written out as JSON, and the file is
// then uploaded and its URL put into the task result. The import fetches a JSON object, has it
// saved through the store and then starts the change callback on a thread of its own. The
// configuration is shared with other threads, so the exports read it only under the store mutex,
// which they never hold during a transfer.
constexpr const char* kCredentialMask = "********";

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
        // The temporary file already exists, empty, from the call above; without
        // overwrite_existing the copy would fail every time.
        std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing);
    } catch (...) {
        // The caller's guard does not exist yet, so a failed copy has to be cleaned up here. The
        // bare throw passes the original exception on, and the guard removes the file as the block
        // is left.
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
        // Always throws here, since the data is known to be empty; the call supplies the common
        // failure text after the handler's own log line.
        requireParameters(task);
    }
    auto storage = lockOrFail(s3_client_provider_, "S3ClientProvider expired; cannot upload config file to S3;",
                              kStorageGone);
    // Must come before the block below: it locks the same mutex, and locking it again on this
    // thread would never be allowed.
    const std::string deviceId = readDeviceId(*config_, *store_mutex_);

    std::string json;
    std::string shown;
    {
        // Both texts are made under one lock, so the logged one describes the same state as the
        // exported one. The lock ends with the block, before the disk and the network are used.
        std::lock_guard<std::mutex> lock(*store_mutex_);
        // A copy, so that masking leaves the live configuration untouched.
        Test::ConfigMap masked = *config_;
        for (auto& [key, value] : masked) {
            // The mask has a fixed length, so the log does not even show how long a credential is:
            // 3 and 30 characters both become eight asterisks.
            if (Test::isCredentialKey(key)) value = std::string(kCredentialMask);
        }
        // The real values go into the file, so this text must not be logged; the masked one below
        // is for that.
        json = compactJson(*Test::configToJson(*config_));
        shown = compactJson(*Test::configToJson(masked));
    }
    logger->info("Created json string from global config: {};", Utils::logText(shown));

    // The file holds the credentials in plain: private folder, owner-only, removed however this ends.
    const std::string path = writeTemporaryFile("config_", ".json", json, "Config json was saved to tmp directory: {};",
                                                "Unable to open file to write: {}");
    FileRemoval removal(path);

    // The key changes only with the day, so two exports on one local day share it.
    const std::string key = makeObjectKey(deviceId, deviceId + "_" + localDate() + ".json");
    const std::string url = uploadOrFail(*storage, path, key, "config file");
    logger->info("Config was uploaded to S3: {};", Utils::logText(url));
    task.result["url"] = url;
}

void TaskHandlerProvider::handleUploadConfigFile(Utils::Models::Task& task) {
    auto logger = LogHolder::instance().logger();
    if (task.data.empty()) {
        logger->error("handleUploadConfigFile: empty payload");
        requireParameters(task);
    }
    const std::string exportType = stringParameter(task.data, "exportType");
    const std::string filePath = stringParameter(task.data, "filePath");
    // Refused before the storage is contacted and before the configuration is touched.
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
    // Valid JSON is not enough: a top-level array such as [1] parses but holds another type, and
    // the extract below would throw on it.
    if (parsed.type() != typeid(Poco::JSON::Object::Ptr)) {
        logger->error("handleUploadConfigFile: can't parse uploaded json");
        throw std::runtime_error("Ошибка обработки конфигурационных данных");
    }
    try {
        // The mutex is passed along with the configuration, and this handler holds no lock of its
        // own at this point.
        Test::saveConfiguration(*parsed.extract<Poco::JSON::Object::Ptr>(), *store_mutex_, store_->session(),
                                store_->cipher(), *config_);
    } catch (const Poco::Exception& error) {
        rethrowWithMessage(error);
    }
    logger->info("handleUploadConfigFile: global config update from {}", Utils::logText(filePath));

    // Reached only after the save returned without an exception. The thread gets its own copy of
    // the callback, so it does not depend on this member once started; when no callback is set,
    // the new configuration is just saved.
    if (on_config_changed_) {
        // The rebuild stops this worker and waits for it, so it must run elsewhere; that wait also lets
        // the current task finish and be confirmed before the new worker starts.
        std::thread(on_config_changed_).detach();
    }
}

}  // namespace quorbal::Engine::Sync
