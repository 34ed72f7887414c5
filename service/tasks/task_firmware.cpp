// The firmware update task.
#include <spdlog/spdlog.h>

#include "driver.h"
#include "operation_polling.h"
#include "operation_status.h"
#include "s3_client_provider.h"
#include "log_holder.h"
#include "log_text.h"
#include "task_conventions.h"
#include "task_handler_provider.h"

namespace quorbal::Engine::Sync {

// Every failure detected here leaves as an exception, so a normal return means that polling
// reported success. The bytes are fetched in full before the camera is contacted, which keeps a
// missing file from starting an upgrade.
void TaskHandlerProvider::handleUploadUpdateFile(Utils::Models::Task& task) {
    namespace Errors = Utils::Errors;
    auto logger = LogHolder::instance().logger();
    requireParameters(task);
    const std::string exportType = stringParameter(task.data, "exportType");
    const std::string filePath = stringParameter(task.data, "filePath");
    boolParameter(task.data, "isDowngrade");
    if (exportType != "s3") {
        logger->error("Unable to handle upload update file with export type={}, so task will be canceled;",
                      Utils::logText(exportType));
        throw std::logic_error(kUnsupportedStorage);
    }
    // driver_instance_ is a weak pointer. The local taken from it is captured by reference in the
    // poll lambda below, so it must stay in scope until polling has ended.
    auto driver = lockOrFail(driver_instance_, "driver_instance_ expired; cannot upload update file to camera;",
                             kDriverGone);
    auto storage = lockOrFail(s3_client_provider_, "S3ClientProvider expired; cannot download update file from S3;",
                              kStorageGone);

    Utils::Models::OfflineUpgradeReq request{storage->GetObjectData(filePath)};
    if (request.file.empty()) {
        logger->error("handleUploadUpdateFile: incoming data empty or file not found in S3: {}", Utils::logText(filePath));
        throw std::runtime_error(
            "Файл не существует: неправильный путь к файлу или нет подключения к сети Интернет");
    }
    // Zero only lets the method go on to polling; the outcome of the upgrade comes from the status
    // calls. Any other code ends the task before the first of them.
    if (const int code = driver->offline_upgrade(request); code != 0) {
        logger->error("Error to send offline_upgrade() command to camera, so make it failed, code={};", code);
        throw commandFailure(code, "Ошибка при выполнении команды: ");
    }
    // With the StatusPolling defaults, 300 attempts at 1000 ms bound the wait at roughly five
    // minutes, plus the time the status calls take.
    const auto poll = Errors::pollOperationStatus([&driver] { return driver->offline_upgrade_status(); }, 4,
                                                  Errors::isUpgradeFailure, Errors::upgradeStatusText,
                                                  "offline upgrade", polling_.maxAttempts, polling_.intervalMs);
    if (!poll.ok) throw std::runtime_error("Ошибка загрузки файла на устройство: " + poll.msg);
    logger->info("Offline upgrade completed: {}", Utils::logText(poll.msg));
}

}  // namespace quorbal::Engine::Sync
