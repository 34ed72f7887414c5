#pragma once

#include <mutex>

#include "config_store.h"
#include "storage_limits.h"

namespace Poco::Data {
class Session;
}

namespace quorbal::Engine::Test {

class ConfigCipher;
class GroupCommit;

// The agent's store as the background workers see it: the database session and the configuration,
// both used only while holding storeMutex(). The owner of the database implements it.
class StoreAccess {
public:
    virtual ~StoreAccess() = default;
    virtual Poco::Data::Session& session() = 0;
    virtual ConfigMap& config() = 0;
    virtual std::mutex& storeMutex() = 0;
    // Recognition writes that share synced commits with concurrent ones.
    virtual GroupCommit& groupCommit() = 0;
    virtual const ConfigCipher& cipher() const = 0;
    // What the storage limits dropped since start-up; thread safe, no lock needed.
    virtual StorageCounters& storageCounters() = 0;
};

}  // namespace quorbal::Engine::Test
