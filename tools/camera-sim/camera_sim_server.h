#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <string>

#include "sim_options.h"

namespace Poco {
class ThreadPool;
}
namespace Poco::Net {
class HTTPServer;
}

namespace quorbal::CameraSim {

class CameraDevice;

// The camera's HTTP API on 127.0.0.1, with the fault options applied in front of the device.
class CameraSimServer {
public:
    explicit CameraSimServer(SimOptions options);
    ~CameraSimServer();
    CameraSimServer(const CameraSimServer&) = delete;
    CameraSimServer& operator=(const CameraSimServer&) = delete;

    void start();  // throws when the port cannot be bound
    void stop();   // waits for the requests in progress
    std::uint16_t port() const { return port_; }
    // How often the camera ran a command of that name (see CameraDevice::commandsRun).
    std::size_t commandsRun(const std::string& name) const;

private:
    SimOptions options_;
    std::unique_ptr<CameraDevice> device_;
    std::unique_ptr<Poco::ThreadPool> pool_;
    std::unique_ptr<Poco::Net::HTTPServer> server_;
    std::uint16_t port_ = 0;
};

}  // namespace quorbal::CameraSim
