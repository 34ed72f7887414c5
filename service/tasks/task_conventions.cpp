/*
 * Implements the helpers the task handlers are built from: reading parameters, naming stored
 * objects, making temporary files and turning failures into exceptions. A helper that fails
 * throws, mostly after logging, so handlers can be written as straight sequences without checking
 * results. The texts meant for the service are kept apart from the log lines, which the callers
 * pass in where they differ. The helpers keep no state between calls; the configuration is read
 * under the mutex handed in with it.
 */
#include "task_conventions.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include <Poco/DateTimeFormatter.h>
#include <Poco/LocalDateTime.h>
#include <boost/json/error.hpp>
#include <boost/system/system_error.hpp>

#include <fstream>

#include <spdlog/spdlog.h>

#include "camera_error.h"
#include "data_folders.h"
#include "log_holder.h"
#include "log_text.h"
#include "s3_client_provider.h"

namespace quorbal::Engine::Sync {
namespace {

// Returns a reference to the stored value or to one shared null, which is static so that it
// outlives the call. A missing member and an explicit null therefore look the same to the callers.
const boost::json::value& member(const boost::json::object& data, const char* name) {
    static const boost::json::value kNull;
    const boost::json::value* value = data.if_contains(name);
    return value != nullptr ? *value : kNull;
}

// Carries the kind as an error code, so a catcher can compare code() with
// boost::json::error::not_string instead of reading the text.
[[noreturn]] void kindError(boost::json::error error) {
    throw boost::system::system_error(boost::json::make_error_code(error));
}

}  // namespace

// A const at namespace scope is local to its file by default; the extern declarations in the
// header give these four external linkage, so the header must stay included here.
const char* const kDriverGone = "Внутренняя ошибка работы с устройством";
const char* const kStorageGone = "Внутренняя ошибка работы с файловым хранилищем";
const char* const kFileUnusable = "Внутренняя ошибка работы с запрашиваемым файлом";
const char* const kUnsupportedStorage = "Неподдерживаемый тип файлового хранилища";

std::string makeObjectKey(const std::string& deviceId, const std::string& suffix) {
    return "QuorbalMonitoring/RecognitionModules/" + deviceId + "/" + suffix;
}

void requireParameters(const Utils::Models::Task& task) {
    if (task.data.empty()) throw std::runtime_error("Ошибка обработки входных параметров");
}

std::string stringParameter(const boost::json::object& data, const char* name) {
    const boost::json::value& value = member(data, name);
    // Only the kind is checked: an empty string passes, and a number is refused rather than
    // converted.
    if (!value.is_string()) kindError(boost::json::error::not_string);
    return std::string(value.get_string());
}

bool boolParameter(const boost::json::object& data, const char* name) {
    const boost::json::value& value = member(data, name);
    if (!value.is_bool()) kindError(boost::json::error::not_bool);
    return value.get_bool();
}

// Takes the mutex itself, so the caller must not hold it: a std::mutex cannot be locked twice by
// one thread. The text is a copy and stays valid after the lock is released.
std::string readDeviceId(const Test::ConfigMap& config, std::mutex& storeMutex) {
    std::lock_guard<std::mutex> lock(storeMutex);
    const auto id = config.find("quorbal_monitoring_device_id");
    // The standard library's own text differs between libraries; the service sees this one.
    if (id == config.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
    return id->second.toString();
}

std::string localDate() {
    return Poco::DateTimeFormatter::format(Poco::LocalDateTime(), "%Y-%m-%d");
}

std::string unixSeconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// Builds the exception without throwing it; the caller writes the throw. Code 7 gives the code "7"
// and the prefix followed by the camera's text for 7.
Utils::Errors::HardwareException commandFailure(int code, const std::string& prefix) {
    return Utils::Errors::HardwareException(std::to_string(code), prefix + Utils::Errors::cameraErrorText(code));
}

void referenceGone(const char* expiredLine, const char* failure) {
    LogHolder::instance().logger()->error(expiredLine);
    throw std::runtime_error(failure);
}

std::string uploadOrFail(S3ClientProvider& storage, const std::string& path, const std::string& key,
                         const char* what) {
    std::string url;
    if (!storage.uploadFile(path, key, url)) {
        LogHolder::instance().logger()->error("Failed to upload {} to S3: {}", what, Utils::logText(key));
        throw std::runtime_error("Ошибка подключения к файловому хранилищу " + key + " и загрузки файла в него");
    }
    return url;
}

std::string createTemporaryOrFail(const std::string& prefix, const std::string& suffix, const char* announceLine,
                                  const char* failedLine) {
    auto logger = LogHolder::instance().logger();
    const std::string path = createTemporaryFile(prefix, suffix);
    // The line comes from the caller at run time, hence fmt::runtime; it should hold one
    // placeholder. It is logged before the check, so a failed creation shows up with an empty
    // path.
    logger->info(fmt::runtime(announceLine), path);
    if (path.empty()) {
        logger->error(fmt::runtime(failedLine), getTemporaryFolder());
        throw std::runtime_error(kFileUnusable);
    }
    return path;
}

std::string writeTemporaryFile(const std::string& prefix, const std::string& suffix, const std::string& content,
                               const char* announceLine, const char* failedLine) {
    const std::string path = createTemporaryOrFail(prefix, suffix, announceLine, failedLine);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    file.close();
    // Checked once after closing: a failed open, write or final flush all leave the stream in the
    // failed state.
    if (file.fail()) {
        LogHolder::instance().logger()->error(fmt::runtime(failedLine), path);
        // The guard deletes the file as the throw leaves this block; the caller never receives the
        // path and could not do it.
        FileRemoval removal(path);
        throw std::runtime_error(kFileUnusable);
    }
    return path;
}

FileRemoval::~FileRemoval() {
    // The overload with an error code reports failure without throwing. A filesystem exception
    // leaving a destructor would end the program, as this one may run while another exception is
    // on its way.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

}  // namespace quorbal::Engine::Sync
