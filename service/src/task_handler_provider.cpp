/*
 * Keeps the collaborators that task handlers work with. The client provider and the driver are
 * held as weak pointers and are not kept alive from here, while the config, mutex, server and
 * monitoring driver are raw pointers that must outlive their use. The monitoring driver is null
 * until its setter is called.
 */
#include "task_handler_provider.h"

#include <stdexcept>

namespace quorbal::Engine::Sync {
namespace {

// Until a handler exists its task fails like any other handler failure, and the service is told.
[[noreturn]] void notSupportedYet() {
    throw std::runtime_error("Задача пока не поддерживается");
}

}  // namespace

TaskHandlerProvider::TaskHandlerProvider(const std::shared_ptr<S3ClientProvider>& s3ClientProvider,
                                         Test::ConfigMap* config,
                                         const std::shared_ptr<Driver::SightraDriver>& driver,
                                         std::mutex* storeMutex, Test::Server* server,
                                         std::function<void()> onConfigChanged, StatusPolling polling)
    : on_config_changed_(std::move(onConfigChanged)),
      s3_client_provider_(s3ClientProvider),
      driver_instance_(driver),
      config_(config),
      store_mutex_(storeMutex),
      server_(server),
      polling_(polling) {}

void TaskHandlerProvider::setMonitoringDriver(MonitoringDriver* monitoringDriver) {
    monitoring_driver_ = monitoringDriver;
}

// Throws before looking at the task, so the task is left unchanged.
void TaskHandlerProvider::handleHardware(Utils::Models::Task&) { notSupportedYet(); }

}  // namespace quorbal::Engine::Sync
