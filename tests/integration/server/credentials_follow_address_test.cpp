#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "fake_http_peer.h"
#include "log_reader.h"
#include "monitoring_proxy_fixture.h"

namespace quorbal::Testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTokenPath = "/realms/Quorbal/protocol/openid-connect/token";
constexpr const char* kSecret = "station-client-secret";

// A member of an urlencoded form as sent; "(absent)" when the form has none.
std::string formField(const std::string& body, const std::string& name) {
    const std::string form = "&" + body;
    const size_t at = form.find("&" + name + "=");
    if (at == std::string::npos) return "(absent)";
    const size_t start = at + name.size() + 2;
    return form.substr(start, form.find('&', start) - start);
}

// The agent logged in to the stand-in with the client secret; someone on this PC moves the service.
class CredentialsFollowAddressTest : public MonitoringProxyTest {
protected:
    std::string settings(const std::string& body) { return call("POST", "/api/agent/set_config", body).body; }
    std::string portSetting(std::uint16_t port) {
        return R"({"monitoring_service_port":")" + std::to_string(port) + R"("})";
    }
};

TEST_F(CredentialsFollowAddressTest, AServiceMovedWithoutItsSecretGetsNoSecretAndNoToken) {
    const std::string oldToken = service_.lastAccessToken();
    ASSERT_FALSE(oldToken.empty());
    FakeHttpPeer elsewhere;
    elsewhere.on("POST", kTokenPath, ScriptedReply{401, "", "application/json", "{}", {}});

    ASSERT_EQ(settings(portSetting(elsewhere.port())), R"({"code":0,"data":null})");
    ASSERT_TRUE(waitUntil([&] { return elsewhere.requestCount() > 0; }, 10s)) << "the new address is used";
    EXPECT_EQ(logCount("Address changed without its credentials, cleared: quorbal_monitoring_client_secret;"), 1u);
    for (const auto& request : elsewhere.requests()) {
        EXPECT_EQ(request.path, kTokenPath);
        EXPECT_EQ(request.body.find(kSecret), std::string::npos) << request.body;
        EXPECT_EQ(formField(request.body, "client_secret"), "") << request.body;
        EXPECT_EQ(request.header("Authorization"), "") << "no token goes along";
    }
    // The rest of the developer layout stays on the old host's service port: the old token is gone too.
    EXPECT_EQ(call("GET", "/api/monitoring/stores/regions").status, 401) << "relayed: the service wants a token";
    ASSERT_FALSE(catalogueRequests().empty());
    for (const auto& request : catalogueRequests()) EXPECT_EQ(request.bearerToken(), "") << request.path;
    EXPECT_EQ(call("GET", "/api/agent/check_connect").body, R"({"code":-10002,"data":null})");

    // Back at the service, the secret must be given again; with it the station logs in.
    service_.clearRequests();
    ASSERT_EQ(settings(portSetting(service_.tokenPort())), R"({"code":0,"data":null})");
    ASSERT_TRUE(service_.waitForCount(MonitoringRoute::Token, 1, 10s));
    for (const auto& request : service_.requests()) {
        if (request.route == MonitoringRoute::Token) {
            EXPECT_EQ(request.formField("client_secret"), "") << "no secret, no login";
        }
    }
    EXPECT_EQ(call("GET", "/api/agent/check_connect").body, R"({"code":-10002,"data":null})");
    const size_t logins = service_.issuedAccessTokens().size();
    pointMonitoringAt();
    ASSERT_TRUE(waitUntilAccepted());
    EXPECT_GT(service_.issuedAccessTokens().size(), logins);
}

TEST_F(CredentialsFollowAddressTest, SavingTheSameAddressAgainKeepsTheSecret) {
    // The technician's form may send the unchanged address along with another setting.
    const size_t logins = service_.issuedAccessTokens().size();
    ASSERT_EQ(settings(R"({"monitoring_service_address":")" + service_.address() +
                       R"(","monitoring_service_port":")" + std::to_string(service_.tokenPort()) +
                       R"(","logging_level":"debug"})"),
              R"({"code":0,"data":null})");
    ASSERT_TRUE(waitUntil([&] { return service_.issuedAccessTokens().size() > logins; }, 10s))
        << "the rebuilt worker logged in";
    ASSERT_TRUE(waitUntilAccepted());
    for (const auto& request : service_.requests()) {
        if (request.route == MonitoringRoute::Token) {
            EXPECT_EQ(request.formField("client_secret"), kSecret);
        }
    }
    EXPECT_EQ(logCount("Address changed without its credentials, cleared: quorbal_monitoring_client_secret;"), 0u);
}

}  // namespace
}  // namespace quorbal::Testing
