#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "camera_server_fixture.h"
#include "fake_monitoring_service.h"
#include "wait_until.h"

namespace quorbal::Testing {

inline FakeMonitoringService::Options developerLayout() {
    FakeMonitoringService::Options options;
    options.twoPorts = true;
    options.servicePort = FakeMonitoringService::kDeveloperServicePort;
    return options;
}

// The agent in developer mode against the two-port monitoring stand-in (catalogue on 8081).
class MonitoringProxyTest : public CameraServerFixture {
protected:
    void SetUp() override {
        CameraServerFixture::SetUp();
        pointMonitoringAt();
        ASSERT_TRUE(waitUntilAccepted());
        service_.clearRequests();
    }
    void pointMonitoringAt(const std::string& extraSettings = {}) {
        const auto reply = call("POST", "/api/agent/set_config",
                                R"({"monitoring_service_address":")" + service_.address() +
                                    R"(","monitoring_service_port":")" + std::to_string(service_.tokenPort()) +
                                    R"(","quorbal_monitoring_client_secret":"station-client-secret",)"
                                    R"("monitoring_request_frequency":50)" + extraSettings + "}");
        ASSERT_EQ(reply.body, R"({"code":0,"data":null})");
    }
    // Once the worker's token is on its clients, the service accepts the catalogue requests.
    bool waitUntilAccepted() {
        return Testing::waitUntil([this] { return call("GET", "/api/monitoring/stores/regions").status == 200; }, std::chrono::seconds(10));
    }
    // The catalogue requests the stand-in saw (token requests aside).
    std::vector<ServiceRequest> catalogueRequests() const {
        std::vector<ServiceRequest> found;
        for (const auto& request : service_.requests())
            if (request.route != MonitoringRoute::Token) found.push_back(request);
        return found;
    }

    FakeMonitoringService service_{developerLayout()};
};

}  // namespace quorbal::Testing
