#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "camera_link_status.h"
#include "delivery_memory.h"
#include "monitoring_driver.h"
#include "recognition_records.h"
#include "route_metrics.h"
#include "storage_limits.h"
#include "store_status.h"

// The agent's figures for fleet tools: GET /api/agent/metrics, in the Prometheus text format.
namespace quorbal::Engine::Test {

struct MetricsSnapshot {
    QueueSummary queue;
    std::int64_t rejectedKept = 0;
    Sync::DeliveryMemory::Totals delivery;
    StorageDrops storage;  // totals, with the picture folder's figures of the latest pass
    Sync::MonitoringDriver::Health monitoring;
    std::int64_t nowTicks = 0;  // 100-nanosecond ticks since 1970, for the hold's remaining time
    std::array<RouteMetrics::Figures, RouteMetrics::kGroups> routes{};
    std::int64_t uptimeSeconds = 0;
    StoreStatus store;
    CameraLinkFigures cameraLink;
};

std::string metricsText(const MetricsSnapshot& snapshot);

}  // namespace quorbal::Engine::Test
