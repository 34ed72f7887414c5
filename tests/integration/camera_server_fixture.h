/*
 * Runs a real server against a scripted camera for each test and reaches it two ways: over HTTP,
 * as a client would, and straight through its database session. Setup starts the server before
 * configuring it, since the camera's port is set by a request to the running server.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/JSON/Parser.h>
#include <Poco/Net/ServerSocket.h>
#include <gtest/gtest.h>

#include "data_folders.h"
#include "fake_http_peer.h"
#include "http_exchange.h"
#include "local_reply.h"
#include "migrated_database.h"
#include "raw_reply_peer.h"
#include "server.h"
#include "station_settings.h"

namespace quorbal::Testing {

// JSON text with its object keys in ascending order and no spaces, for comparing values as text.
inline std::string canonicalJson(const std::string& text) {
    // Parsing into Poco objects sorts the keys: {"b":1, "a":2} becomes {"a":2,"b":1}. Malformed
    // text throws.
    return Engine::Test::toCompactJson(Poco::JSON::Parser().parse(text));
}

// The agent's server on a free port, its camera a scripted fake.
class CameraServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<Engine::Test::Server>(0, getDatabasePath(), timings());
        server_->start();
        pointCameraAt(camera_.port());
        // Drops whatever the camera received during setup, so tests see only later requests.
        camera_.clearRequests();
    }
    void TearDown() override {
        server_->stop();
        server_.reset();
    }

    // Called from SetUp, not a constructor, so a derived fixture's override takes effect.
    virtual Engine::Test::ServerTimings timings() { return quickMonitoringPasses(); }

    void pointCameraAt(std::uint16_t port) {
        const auto reply = call("POST", "/api/agent/set_config",
                                R"({"device_ip":"127.0.0.1","device_port":")" + std::to_string(port) + R"("})");
        ASSERT_EQ(reply.body, R"({"code":0,"data":null})");
    }
    HttpReply call(const std::string& method, const std::string& path, const std::string& body = {},
                   const std::string& contentType = "application/json") {
        return httpRequest(server_->boundPort(), method, path, body, contentType);
    }
    std::vector<std::string> rows(const std::string& sql) {
        // The session is the server's own, so direct queries take its store mutex; a caller
        // already holding it would deadlock.
        std::lock_guard<std::mutex> lock(server_->storeMutex());
        return queryRows(server_->session(), sql);
    }
    void exec(const std::string& sql) {
        std::lock_guard<std::mutex> lock(server_->storeMutex());
        server_->session() << sql, Poco::Data::Keywords::now;
    }

    // Declared before the server, so it is destroyed after it.
    FakeHttpPeer camera_;
    std::unique_ptr<Engine::Test::Server> server_;
};

}  // namespace quorbal::Testing
