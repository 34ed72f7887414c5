#pragma once

#include <chrono>
#include <utility>

#include "camera-sim/camera_sim_server.h"
#include "agent_home.h"
#include "child_process.h"
#include "fake_monitoring_service.h"

namespace quorbal::Testing {

// The real agent beside the camera simulator (operations without delay unless asked) and the monitoring stand-in over
// TLS (the production layout needs an https address), all on loopback; the agent trusts the stand-in's
// certificate and still has its seeded settings.
struct StationUnderTest {
    // `cameraStepMs`: how long each step of a long camera operation lasts (0: each ends at once).
    explicit StationUnderTest(FakeMonitoringService::Options options = {}, int cameraStepMs = 0)
        : camera(cameraWithSteps(cameraStepMs)),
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
    static quorbal::CameraSim::SimOptions cameraWithSteps(int stepMs) {
        quorbal::CameraSim::SimOptions options;
        options.port = 0;
        options.stepMs = stepMs;
        return options;
    }
    static FakeMonitoringService::Options withTls(FakeMonitoringService::Options options) {
        options.tls = true;
        return options;
    }
};

}  // namespace quorbal::Testing
