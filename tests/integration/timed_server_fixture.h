/*
 * Starts a server per test with chosen timings and points it at a scripted camera on loopback;
 * startServer has to run before port() is used.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "data_folders.h"
#include "fake_http_peer.h"
#include "http_exchange.h"
#include "server.h"

namespace quorbal::Testing {

// A server of its own with the timings a test chooses, its camera a scripted fake.
class TimedServerFixture : public ::testing::Test {
protected:
    // Port 0 asks for a free port, known only after start().
    void startServer(const Engine::Test::ServerTimings& timings) {
        server_ = std::make_unique<Engine::Test::Server>(0, getDatabasePath(), timings);
        server_->start();
        ASSERT_EQ(httpRequest(port(), "POST", "/api/agent/set_config",
                              R"({"device_ip":"127.0.0.1","device_port":")" + std::to_string(camera_.port()) + R"("})",
                              "application/json")
                      .status,
                  200);
        // Requests caused by the setup itself mustn't count in the test.
        camera_.clearRequests();
    }
    // Stops the server while its camera still exists.
    void TearDown() override { server_.reset(); }
    std::uint16_t port() const { return server_->boundPort(); }

    FakeHttpPeer camera_;
    std::unique_ptr<Engine::Test::Server> server_;
};

}  // namespace quorbal::Testing
