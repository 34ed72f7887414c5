#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "config_store.h"
#include "task.h"

namespace quorbal::Engine::Driver {
class SightraDriver;
}
namespace quorbal::Engine::Test {
class Server;
}

namespace quorbal::Engine::Sync {

class MonitoringDriver;
class S3ClientProvider;

// The handlers of remote tasks, one per task type. They fail by throwing.
class ITaskHandlerProvider {
public:
    virtual ~ITaskHandlerProvider() = default;
    virtual void handleDownloadLogFile(Utils::Models::Task& task) = 0;
    virtual void reservedFirst() {}
    virtual void reservedSecond() {}
    virtual void handleDownloadConfigFile(Utils::Models::Task& task) = 0;
    virtual void handleUploadConfigFile(Utils::Models::Task& task) = 0;
    virtual void handleUploadUpdateFile(Utils::Models::Task& task) = 0;
    virtual void handleDownloadRecognitionBackupFile(Utils::Models::Task& task) = 0;
    virtual void handleUploadRecognitionBackupFile(Utils::Models::Task& task) = 0;
};

// How long and how often the camera is asked about a running export, import or upgrade.
struct StatusPolling {
    int maxAttempts = 300;
    int intervalMs = 1000;
};

class TaskHandlerProvider : public ITaskHandlerProvider {
public:
    // `onConfigChanged` rebuilds monitoring after a configuration upload; it is run on a thread of its
    // own, never on the caller's. `server` gives the database session and cipher for that upload.
    TaskHandlerProvider(const std::shared_ptr<S3ClientProvider>& s3ClientProvider, Test::ConfigMap* config,
                        const std::shared_ptr<Driver::SightraDriver>& driver, std::mutex* storeMutex,
                        Test::Server* server, std::function<void()> onConfigChanged,
                        StatusPolling polling = {});

    void setMonitoringDriver(MonitoringDriver* monitoringDriver);

    void handleDownloadLogFile(Utils::Models::Task& task) override;
    void handleDownloadConfigFile(Utils::Models::Task& task) override;
    void handleUploadConfigFile(Utils::Models::Task& task) override;
    void handleUploadUpdateFile(Utils::Models::Task& task) override;
    void handleDownloadRecognitionBackupFile(Utils::Models::Task& task) override;
    void handleUploadRecognitionBackupFile(Utils::Models::Task& task) override;
    void handleHardware(Utils::Models::Task& task);

private:
    // Stores a camera picture in the file storage and returns its object URL; fails with a HardwareException.
    std::string uploadCameraPhoto(const std::string& picture, bool base64);

    std::function<void()> on_config_changed_;
    std::weak_ptr<S3ClientProvider> s3_client_provider_;
    std::weak_ptr<Driver::SightraDriver> driver_instance_;
    MonitoringDriver* monitoring_driver_ = nullptr;
    Test::ConfigMap* config_;
    std::mutex* store_mutex_;
    Test::Server* server_;
    StatusPolling polling_;
};

}  // namespace quorbal::Engine::Sync
