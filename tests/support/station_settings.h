#pragma once

#include <cstdint>
#include <string>

#include "fake_monitoring_service.h"
#include "s3rver_process.h"
#include "server.h"

namespace quorbal::Testing {

// What a technician sets on a station so that it reaches its camera, the monitoring service (its
// loop passes 100 ms apart) and the storage: the JSON body for /api/agent/set_config.
std::string stationSettings(std::uint16_t cameraPort, const FakeMonitoringService& service,
                            const FakeMonitoringService::Options& serviceOptions, const S3rverProcess& storage);

// Timings for a server of a test that waits on its monitoring passes: they may come 10 ms apart.
Engine::Test::ServerTimings quickMonitoringPasses();

// One setting's text out of a get_config reply body.
std::string settingIn(const std::string& getConfigReply, const std::string& key);

}  // namespace quorbal::Testing
