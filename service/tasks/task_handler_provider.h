#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "config_store.h"
#include "task.h"
#include "task_handler_interface.h"

namespace quorbal::Engine::Driver {
class SightraDriver;
}
namespace quorbal::Engine::Test {
class StoreAccess;
}

namespace quorbal::Engine::Sync {

class S3ClientProvider;

// How long and how often the camera is asked about a running export, import or upgrade.
struct StatusPolling {
    int maxAttempts = 300;
    int intervalMs = 1000;
};

class TaskHandlerProvider : public ITaskHandlerProvider {
public:
    // `onConfigChanged` rebuilds monitoring after a configuration upload; it is run on a thread of its
    // own, never on the caller's. `store` gives the database session and cipher for that upload.
    TaskHandlerProvider(const std::shared_ptr<S3ClientProvider>& s3ClientProvider, Test::ConfigMap* config,
                        const std::shared_ptr<Driver::SightraDriver>& driver, std::mutex* storeMutex,
                        Test::StoreAccess* store, std::function<void()> onConfigChanged,
                        StatusPolling polling = {});

    void setAttributesUpdate(std::function<void()> update) override;

    void handleDownloadLogFile(Utils::Models::Task& task) override;
    void handleDownloadConfigFile(Utils::Models::Task& task) override;
    void handleUploadConfigFile(Utils::Models::Task& task) override;
    void handleUploadUpdateFile(Utils::Models::Task& task) override;
    void handleDownloadRecognitionBackupFile(Utils::Models::Task& task) override;
    void handleUploadRecognitionBackupFile(Utils::Models::Task& task) override;
    void handleHardware(Utils::Models::Task& task) override;

private:
    // Stores a camera picture in the file storage and returns its object URL; fails with a HardwareException.
    std::string uploadCameraPhoto(const std::string& picture, bool base64);
    // What a configuration task may do to the credentials of an address it moves.
    Test::AddressChange addressChangeOfTasks() const;

    std::function<void()> on_config_changed_;
    std::weak_ptr<S3ClientProvider> s3_client_provider_;
    std::weak_ptr<Driver::SightraDriver> driver_instance_;
    std::function<void()> attributes_update_;
    Test::ConfigMap* config_;
    std::mutex* store_mutex_;
    Test::StoreAccess* store_;
    StatusPolling polling_;
};

}  // namespace quorbal::Engine::Sync
