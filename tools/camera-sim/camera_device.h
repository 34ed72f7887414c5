#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "camera_commands.h"
#include "sim_options.h"
#include "sim_reply.h"

namespace quorbal::CameraSim {

class CameraState;

// The simulated camera: its state behind one lock and the command table. Safe from any thread.
class CameraDevice {
public:
    explicit CameraDevice(const SimOptions& options);
    ~CameraDevice();
    CameraDevice(const CameraDevice&) = delete;
    CameraDevice& operator=(const CameraDevice&) = delete;

    // Runs the command of "/api/<name>"; every failure becomes the camera's reply, nothing throws.
    SimReply command(const std::string& method, const std::string& name, const std::string& contentType,
                     const std::string& body);
    // "/download/<fileName>": an exported package, or 404.
    SimReply download(const std::string& fileName);

    // How often a command of that name reached its handler, for tests that must see it was never sent.
    std::size_t commandsRun(const std::string& name) const;

private:
    mutable std::mutex mutex_;
    std::unique_ptr<CameraState> state_;
    CommandTable table_;
    std::map<std::string, std::size_t> commands_run_;
};

}  // namespace quorbal::CameraSim
