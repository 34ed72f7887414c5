/*
 * Sets up the state the task handlers share: weak references to the storage and the driver, which
 * must be locked before use, and raw pointers to the configuration, its mutex and the store, which
 * the caller has to keep alive as long as this object.
 */
#include "task_handler_provider.h"

namespace quorbal::Engine::Sync {
TaskHandlerProvider::TaskHandlerProvider(const std::shared_ptr<S3ClientProvider>& s3ClientProvider,
                                         Test::ConfigMap* config,
                                         const std::shared_ptr<Driver::SightraDriver>& driver,
                                         std::mutex* storeMutex, Test::StoreAccess* store,
                                         std::function<void()> onConfigChanged, StatusPolling polling)
    : on_config_changed_(std::move(onConfigChanged)),
      s3_client_provider_(s3ClientProvider),
      driver_instance_(driver),
      config_(config),
      store_mutex_(storeMutex),
      store_(store),
      polling_(polling) {}

// Until this is called the callback is empty, so handleHardware tests it before calling.
void TaskHandlerProvider::setAttributesUpdate(std::function<void()> update) {
    attributes_update_ = std::move(update);
}

}  // namespace quorbal::Engine::Sync
