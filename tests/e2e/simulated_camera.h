#pragma once

#include <memory>

#include "camera-sim/camera_sim_server.h"

namespace quorbal::Testing {

// The camera simulator on a free loopback port, its long operations stepping without delay.
inline std::unique_ptr<CameraSim::CameraSimServer> startSimulatedCamera() {
    CameraSim::SimOptions options;
    options.port = 0;
    options.stepMs = 0;
    auto camera = std::make_unique<CameraSim::CameraSimServer>(options);
    camera->start();
    return camera;
}

}  // namespace quorbal::Testing
