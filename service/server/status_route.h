#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <Poco/JSON/Object.h>

#include "camera_link_status.h"
#include "camera_probe.h"
#include "monitoring_driver.h"
#include "recognition_records.h"
#include "rejected_recognitions.h"
#include "storage_limits.h"
#include "store_status.h"

// The agent's health at a glance: GET /api/agent/status.
namespace quorbal::Engine::Test {

struct PictureSummary {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
};

struct StatusSnapshot {
    std::string version;
    std::int64_t uptimeSeconds = 0;
    std::string cameraHost;
    std::uint16_t cameraPort = 0;
    CameraProbe::Result camera;
    Sync::MonitoringDriver::Health monitoring;
    QueueSummary queue;
    PictureSummary pictures;
    StorageDrops dropped;
    RejectedSummary rejected;
    std::optional<std::uint64_t> freeBytes;  // empty when the file system could not say
    StoreStatus store;
    CameraLinkFigures cameraLink;
};

// The pictures waiting in the folder for their upload; a missing folder holds none.
PictureSummary summarisePictures(const std::string& folder);
// The status walks the picture folder (thousands of files while the service is away) at most this
// often, however often it is asked.
constexpr std::chrono::milliseconds kPictureSummaryMaxAge{5000};

// UTC in ISO 8601, or null.
Poco::Dynamic::Var utcText(const std::optional<std::chrono::system_clock::time_point>& time);

// The "data" object of the reply.
Poco::JSON::Object::Ptr statusData(const StatusSnapshot& snapshot);

}  // namespace quorbal::Engine::Test
