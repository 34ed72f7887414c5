#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>

#include <Poco/JSON/Object.h>

#include "camera_health.h"
#include "camera_probe.h"

// How the link to the camera fares: the status route's "cameraLink" block and its metrics.
namespace quorbal::Engine::Test {

struct CameraLinkFigures {
    Driver::CameraHealth::Snapshot health;
    std::chrono::steady_clock::time_point steadyNow;
    std::chrono::system_clock::time_point systemNow;
    int waiting = 0;  // request threads waiting on the camera now
    int waitingLimit = 0;
    std::uint64_t refusedWhileFull = 0;  // camera requests answered at once as every place was taken
};

// Whether the camera answers, for the status's "camera" block. The calls' own health says it when it
// knows (not answering, a call under way, an answer within the probe's period): the status then
// never waits on the camera. Otherwise `probe` asks it.
CameraProbe::Result cameraReachability(const CameraLinkFigures& figures, const std::function<CameraProbe::Result()>& probe);

Poco::JSON::Object::Ptr cameraLinkData(const CameraLinkFigures& figures);
// Prometheus text lines of the same figures.
void writeCameraLinkMetrics(std::ostream& out, const CameraLinkFigures& figures);

}  // namespace quorbal::Engine::Test
