#include <memory>
#include <string>
#include <vector>

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include "fake_http_peer.h"
#include "http_exchange.h"
#include "station_settings.h"
#include "log_reader.h"
#include "monitoring_proxy_fixture.h"
#include "peer_namespace.h"

namespace quorbal::Testing {
namespace {

struct Route {
    const char* method;
    const char* target;
    const char* body;
};

// Every route that changes or reveals the agent's set-up.
const std::vector<Route> kAdminRoutes = {
    {"POST", "/api/agent/set_config", R"({"device_port":"99"})"},
    {"POST", "/api/agent/get_config", "{}"},
    {"GET", "/api/agent/log", ""},
    {"GET", "/api/agent/log?level=error", ""},
    {"GET", "/api/monitoring/stores?page=2", ""},
    {"GET", "/api/monitoring/stores/types", ""},
    {"GET", "/api/monitoring/stores/departments", ""},
    {"GET", "/api/monitoring/stores/regions", ""},
    {"GET", "/api/monitoring/devices", ""},
    {"POST", "/api/monitoring/devices", R"({"name":"intruder"})"},
    {"POST", "/api/monitoring/devices/data", "{}"},
    {"GET", "/api/monitoring/devices/models", ""},
    {"POST", "/api/monitoring/devices/models", R"({"name":"m"})"},
    {"GET", "/api/monitoring/devices/station-1", ""},
    {"PATCH", "/api/monitoring/devices/station-1", R"({"name":"renamed"})"},
    {"DELETE", "/api/monitoring/devices/station-1", ""},
    {"GET", "/api/monitoring/devices/station-1/attributes", ""},
};

// The agent's server reached for real from a host on another network: a namespace of the test's own.
class AdminPeerTest : public MonitoringProxyTest {
protected:
    void SetUp() override {
        const std::string reason = PeerNamespace::unavailableReason();
        if (!reason.empty()) GTEST_SKIP() << "needs a network namespace of its own: " << reason;
        peer_ = std::make_unique<PeerNamespace>();
        MonitoringProxyTest::SetUp();
    }

    // The request as the host in the namespace sends it, to this PC's address on the shared link.
    HttpReply fromPeer(const std::string& method, const std::string& target, const std::string& body = {}) {
        // Filled in by the request inside run() and returned once run() is done.
        HttpReply reply;
        peer_->run([&] {
            // The loopback address would mean the namespace itself there, so the request goes to
            // this PC's address on the link.
            reply = httpRequest(server_->boundPort(), method, target, body, "application/json", peer_->localAddress());
        });
        return reply;
    }
    std::string setting(const std::string& key) {
        // Asked from this PC, so the answer can be read whether or not the peer is allowed at that
        // moment.
        const auto reply = call("POST", "/api/agent/get_config", R"({"keys":[")" + key + R"("]})");
        return Testing::settingIn(reply.body, key);
    }

    std::unique_ptr<PeerNamespace> peer_;
};

TEST_F(AdminPeerTest, AHostOnTheShopNetworkIsRefusedEveryAdminRouteAndNothingChanges) {
    // Taken before the requests, so that a set_config that slipped through would show as one more
    // rebuild of the monitoring.
    const size_t rebuilds = logCount("Monitoring started after reinit;");
    for (const auto& route : kAdminRoutes) {
        const auto reply = fromPeer(route.method, route.target, route.body);
        const std::string name = std::string(route.method) + " " + route.target;
        EXPECT_EQ(reply.status, 403) << "case: " << name;
        EXPECT_EQ(reply.reason, "Forbidden") << "case: " << name;
        EXPECT_TRUE(reply.body.empty()) << "case: " << name;
        // The refusal is the bare status line and headers: without a body, no length is announced
        // either.
        EXPECT_FALSE(reply.hasHeader("Content-Length")) << "case: " << name;
        // The line holds the target as it was sent, query included, as in "GET
        // /api/monitoring/stores?page=2", and appears once per refused request.
        EXPECT_EQ(logCount("Refused " + name + " from " + peer_->peerAddress() +
                           ": allowed from this PC and the allowed admin hosts only;"),
                  1u)
            << "case: " << name;
    }
    EXPECT_TRUE(catalogueRequests().empty()) << "no monitoring request was made for the peer";
    // The first route tried to set the port to 99; the camera's real port must still be stored.
    EXPECT_EQ(setting("device_port"), std::to_string(camera_.port()));
    EXPECT_EQ(logCount("Monitoring started after reinit;"), rebuilds);

    // The same requests from this PC are served.
    for (const auto& route : kAdminRoutes) {
        // Only the reading routes are repeated, because the others would change settings or the
        // catalogue.
        if (std::string(route.method) != "GET") continue;
        EXPECT_EQ(call(route.method, route.target).status, 200) << "case: " << route.target;
    }
}

TEST_F(AdminPeerTest, CameraAndOpenAgentRoutesStayOpenToTheNetwork) {
    // One default answer serves the camera route below. Its keys are sent as top, left, height,
    // width and come back in alphabetical order, hence the different text in the table.
    camera_.setDefault(
        ScriptedReply{200, "", "application/json", R"({"code":0,"data":{"top":1,"left":2,"height":3,"width":4}})", {}});
    const struct {
        Route route;
        std::string body;
    } rows[] = {
        {{"GET", "/api/get_calib", ""}, R"({"code":0,"data":{"height":3,"left":2,"top":1,"width":4}})"},
        {{"GET", "/api/agent/check_connect", ""}, R"({"code":0,"data":null})"},
        {{"POST", "/api/agent/get_statistic", R"({"requestType":"DAYS"})"}, R"({"code":0,"data":[]})"},
    };
    for (const auto& row : rows) {
        const auto reply = fromPeer(row.route.method, row.route.target, row.route.body);
        EXPECT_EQ(reply.status, 200) << "case: " << row.route.target;
        EXPECT_EQ(reply.body, row.body) << "case: " << row.route.target;
    }
}

TEST_F(AdminPeerTest, AnAllowedHostIsServedButCannotChangeTheAllowList) {
    const std::string allowed = "192.0.2.7, " + peer_->peerAddress();
    ASSERT_EQ(call("POST", "/api/agent/set_config", R"({"admin_allowed_hosts":")" + allowed + R"("})").status, 200);
    ASSERT_TRUE(waitUntilAccepted()) << "the rebuilt monitoring worker has logged in";

    EXPECT_EQ(fromPeer("GET", "/api/monitoring/stores/regions").status, 200);
    const auto config = fromPeer("POST", "/api/agent/get_config", R"({"keys":["admin_allowed_hosts"]})");
    EXPECT_EQ(config.status, 200);
    EXPECT_EQ(canonicalJson(config.body),
              canonicalJson(R"({"code":0,"data":{"admin_allowed_hosts":")" + allowed + R"("}})"));
    EXPECT_EQ(fromPeer("POST", "/api/agent/set_config", R"({"logging_level":"debug"})").status, 200);
    EXPECT_EQ(setting("logging_level"), "debug");

    // Widening or narrowing who may reach the agent is for this PC alone, also within a larger change.
    const struct {
        const char* key;
        const char* value;
        std::string stored;
    } lists[] = {
        {"admin_allowed_hosts", "10.0.0.0", allowed},
        {"allowed_host_names", "attacker.example", ""},
        {"allowed_origins", "http://attacker.example", ""},
        {"plain_http_credentials_enable", "true", "false"},
    };
    for (const auto& list : lists) {
        const auto widened = fromPeer("POST", "/api/agent/set_config",
                                      std::string(R"({"logging_level":"info",")") + list.key + R"(":")" + list.value +
                                          R"("})");
        EXPECT_EQ(widened.status, 403) << "case: " << list.key;
        EXPECT_TRUE(widened.body.empty()) << "case: " << list.key;
        EXPECT_EQ(setting(list.key), list.stored) << "case: " << list.key;
        EXPECT_EQ(setting("logging_level"), "debug") << "case: " << list.key;
    }

    ASSERT_EQ(call("POST", "/api/agent/set_config", R"({"admin_allowed_hosts":""})").status, 200);
    EXPECT_EQ(fromPeer("POST", "/api/agent/get_config", "{}").status, 403);
}

}  // namespace
}  // namespace quorbal::Testing
