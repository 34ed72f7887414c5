#pragma once

#include <functional>

#include "task.h"

namespace quorbal::Engine::Sync {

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
    virtual void handleHardware(Utils::Models::Task& task) = 0;
    // How a handler asks the worker that runs it to post the device attributes again.
    virtual void setAttributesUpdate(std::function<void()> update) = 0;
};

}  // namespace quorbal::Engine::Sync
