#pragma once

#include <chrono>
#include <utility>

#include "camera-sim/camera_sim_server.h"
#include "agent_home.h"
#include "child_process.h"
#include "fake_monitoring_service.h"

namespace quorbal::Testing {

// The real agent beside the camera simulator (operations without delay) and the monitoring stand-in over
// TLS (the production layout needs an https address), all on loopback; the agent trusts the stand-in's
// certificate and still has its seeded settings.
struct StationUnderTest {
    explicit StationUnderTest(FakeMonitoringService::Options options = {})
        : camera(instantCamera()),
          serviceOptions(withTls(std::move(options))),
          service(serviceOptions),
          agent(SIGHTRA_AGENT_BINARY, {}, home.environment({"SSL_CERT_FILE=" + service.certificateFile()})) {
        camera.start();
    }

    // True once the agent listens and handles signals.
    bool agentReady() const {
        using namespace std::chrono_literals;
        return waitForPort(kAgentPort, 20s) && home.waitForTray();
    }

    quorbal::CameraSim::CameraSimServer camera;
    FakeMonitoringService::Options serviceOptions;
    FakeMonitoringService service;
    AgentHome home;
    ChildProcess agent;

private:
    static quorbal::CameraSim::SimOptions instantCamera() {
        quorbal::CameraSim::SimOptions options;
        options.port = 0;
        options.stepMs = 0;
        return options;
    }
    static FakeMonitoringService::Options withTls(FakeMonitoringService::Options options) {
        options.tls = true;
        return options;
    }
};

}  // namespace quorbal::Testing
