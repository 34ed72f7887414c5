#pragma once

#include <atomic>
#include <memory>

#include <boost/json/array.hpp>

namespace quorbal::Engine::Driver {
class SightraDriver;
}

namespace quorbal::Engine::Sync {

// What the monitoring loop reports about the station besides recognitions: the attribute list and
// whether the service already has it.
class DeviceDataProvider {
public:
    explicit DeviceDataProvider(const std::shared_ptr<Driver::SightraDriver>& driver);

    // [{"key", "value"}, ...]; empty when the camera driver is gone. Up to three camera requests.
    boost::json::array attributes() const;

    // Set once the service accepted the list; cleared to have it posted again. Any thread.
    std::atomic<bool> attributes_sent{false};

private:
    std::weak_ptr<Driver::SightraDriver> driver_;
};

}  // namespace quorbal::Engine::Sync
