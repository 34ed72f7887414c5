#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <boost/json/object.hpp>

#include "config_store.h"
#include "task.h"

// What every task handler shares: reading parameters, naming stored objects, failing.
namespace quorbal::Engine::Sync {

// "QuorbalMonitoring/RecognitionModules/<device id>/<suffix>": the key of every object the agent stores.
std::string makeObjectKey(const std::string& deviceId, const std::string& suffix);

// Fails with "Ошибка обработки входных параметров" when the task has no parameters.
void requireParameters(const Utils::Models::Task& task);

// A parameter of the named JSON kind; a missing member reads as null. Any other kind fails with the
// JSON library's kind error, a boost::system::system_error.
std::string stringParameter(const boost::json::object& data, const char* name);
bool boolParameter(const boost::json::object& data, const char* name);

// "quorbal_monitoring_device_id" as text, copied under the store lock; std::out_of_range when absent.
std::string readDeviceId(const Test::ConfigMap& config, std::mutex& storeMutex);

std::string localDate();    // today, "%Y-%m-%d" in local time
std::string unixSeconds();  // now, whole seconds in decimal

// The coded failure of a camera command: code in decimal, description = prefix + the code's text.
Utils::Errors::HardwareException commandFailure(int code, const std::string& prefix);

// Logs `expiredLine` at error level and fails with `failure`.
[[noreturn]] void referenceGone(const char* expiredLine, const char* failure);

// The object a weak reference points to; when it is gone, logs `expiredLine` and fails with `failure`.
template <typename T>
std::shared_ptr<T> lockOrFail(const std::weak_ptr<T>& reference, const char* expiredLine, const char* failure) {
    auto object = reference.lock();
    if (!object) referenceGone(expiredLine, failure);
    return object;
}

extern const char* const kDriverGone;   // "Внутренняя ошибка работы с устройством"
extern const char* const kStorageGone;  // "Внутренняя ошибка работы с файловым хранилищем"
extern const char* const kFileUnusable;  // "Внутренняя ошибка работы с запрашиваемым файлом"
extern const char* const kUnsupportedStorage;  // "Неподдерживаемый тип файлового хранилища"

class S3ClientProvider;

// Stores the file under `key` and returns the object URL. On failure logs "Failed to upload <what> to
// S3: <key>" and fails with "Ошибка подключения к файловому хранилищу <key> и загрузки файла в него".
std::string uploadOrFail(S3ClientProvider& storage, const std::string& path, const std::string& key,
                         const char* what);

// A new empty private temporary file (mode 0600); its path is logged with `announceLine` first. When
// it cannot be made: `failedLine` with the folder, and kFileUnusable.
std::string createTemporaryOrFail(const std::string& prefix, const std::string& suffix, const char* announceLine,
                                  const char* failedLine);

// A new private temporary file (mode 0600) holding `content`; its path is logged with `announceLine`
// first. When it cannot be written: `failedLine` with the path, the file removed, and kFileUnusable.
std::string writeTemporaryFile(const std::string& prefix, const std::string& suffix, const std::string& content,
                               const char* announceLine, const char* failedLine);

// Removes a local file when the scope ends, however it ends; a file already gone is fine.
class FileRemoval {
public:
    explicit FileRemoval(std::string path) : path_(std::move(path)) {}
    ~FileRemoval();
    FileRemoval(const FileRemoval&) = delete;
    FileRemoval& operator=(const FileRemoval&) = delete;

private:
    std::string path_;
};

}  // namespace quorbal::Engine::Sync
