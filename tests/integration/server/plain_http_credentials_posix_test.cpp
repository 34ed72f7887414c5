/*
 * Checks that credentials do not travel over plain HTTP to another host unless
 * plain_http_credentials_enable, or its storage option, allows it. The other host is a recording
 * HTTP listener in a separate network namespace, so its address is not a loopback one. Each test
 * first tries with the permission off and expects no request at all at the listener, then turns it
 * on and finds the credentials in what arrived. The refusal must also show up in the log, exactly
 * once.
 */
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "camera_server_fixture.h"
#include "fake_http_peer.h"
#include "log_reader.h"
#include "peer_namespace.h"
#include "s3_client_provider.h"
#include "temp_home.h"
#include "wait_until.h"

namespace quorbal::Testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTokenPath = "/realms/Quorbal/protocol/openid-connect/token";

// A monitoring service and a storage on another host over plain HTTP: a listener in a network
// namespace of the test's own, reached through its veth pair.
class PlainHttpCredentialsTest : public CameraServerFixture {
protected:
    void SetUp() override {
        // A skip here leaves peer_ null, and TearDown relies on that to know that nothing was set
        // up.
        const std::string reason = PeerNamespace::unavailableReason();
        if (!reason.empty()) GTEST_SKIP() << "needs a network namespace of its own: " << reason;
        peer_ = std::make_unique<PeerNamespace>();
        // The listener is created inside run because a socket belongs to the network namespace it
        // was opened in; made outside, it could not listen on the peer's address.
        peer_->run([this] { listener_ = std::make_unique<FakeHttpPeer>(0, "", "", peer_->peerAddress()); });
        listener_->setDefault(ScriptedReply{200, "", "application/json", "{}", {}});
        CameraServerFixture::SetUp();
    }
    void TearDown() override {
        // GoogleTest calls TearDown after a skipped SetUp too, when the base fixture was never
        // started.
        if (!peer_) return;
        CameraServerFixture::TearDown();
        // Taken down in reverse order: the server that may still call the listener, then the
        // listener, then the namespace it lives in.
        listener_.reset();
        peer_.reset();
    }
    std::string monitoringError() {
        const auto status = Poco::JSON::Parser().parse(call("GET", "/api/agent/status").body)
                                .extract<Poco::JSON::Object::Ptr>();
        const auto error = status->getObject("data")->getObject("monitoring")->get("lastError");
        // A null lastError becomes an empty string, so the callers can search the text without a
        // check of their own.
        return error.isEmpty() ? std::string() : error.convert<std::string>();
    }

    std::unique_ptr<PeerNamespace> peer_;
    std::unique_ptr<FakeHttpPeer> listener_;
};

TEST_F(PlainHttpCredentialsTest, TheClientSecretNeverCrossesTheNetworkInClearUnlessAllowed) {
    const std::string address = "http://" + peer_->peerAddress();
    ASSERT_EQ(call("POST", "/api/agent/set_config",
                   R"({"monitoring_service_address":")" + address + R"(","monitoring_service_port":")" +
                       std::to_string(listener_->port()) +
                       R"(","quorbal_monitoring_client_secret":"station-client-secret",)"
                       R"("monitoring_request_frequency":50})")
                  .body,
              R"({"code":0,"data":null})");
    // Waiting for the error first gives the zero below its meaning: a login was due and was held
    // back, not merely still to come.
    ASSERT_TRUE(waitUntil([&] { return monitoringError().find("credentials withheld") != std::string::npos; }, 10s))
        << monitoringError();
    EXPECT_EQ(listener_->requestCount(), 0u) << "not even a login without the secret";
    EXPECT_EQ(logCount("No login to the monitoring service at " + address +
                       ": credentials withheld: plain HTTP to a host off this PC (plain_http_credentials_enable is "
                       "off);"),
              1u);

    // A test rig allows it from this PC: the same settings then log in there, secret and all.
    ASSERT_EQ(call("POST", "/api/agent/set_config", R"({"plain_http_credentials_enable":true})").body,
              R"({"code":0,"data":null})");
    ASSERT_TRUE(waitUntil([&] { return listener_->requestCount() > 0; }, 10s));
    const auto login = listener_->requests().front();
    EXPECT_EQ(login.path, kTokenPath);
    EXPECT_NE(login.body.find("client_secret=station-client-secret"), std::string::npos) << login.body;
}

TEST_F(PlainHttpCredentialsTest, TheStorageLoginNeverCrossesTheNetworkInClearUnlessAllowed) {
    const std::string folder = makeScratchFolder("plain-http-storage");
    const std::string endpoint = listener_->baseUrl();
    // The order matters, as the listener's count runs on over both passes: 0 after the refused
    // upload, 1 after the allowed one.
    for (const bool allowed : {false, true}) {
        Engine::Sync::S3ClientOptions options;
        options.plainHttpCredentials = allowed;
        // Does nothing, so that retries would not slow the test down.
        options.backoff = [](int) {};
        Engine::Sync::S3ClientProvider storage(endpoint, "develop", "station-login", "station-password",
                                               std::chrono::milliseconds(1), options);
        const std::string file = folder + "/config.json";
        writeFile(file, R"({"quorbal_monitoring_client_secret":"station-client-secret"})");
        std::string url;
        // The upload has to fail without the permission and succeed with it, so the flag itself is
        // the expected result.
        EXPECT_EQ(storage.uploadFile(file, "Configs/a.json", url), allowed) << "allowed: " << allowed;
        EXPECT_EQ(listener_->requestCount(), allowed ? 1u : 0u) << "allowed: " << allowed;
    }
    // One line for two passes: the allowed provider must not log a refusal.
    EXPECT_EQ(logCount("S3ClientProvider() exception: credentials withheld: plain HTTP to a host off this PC "
                       "(plain_http_credentials_enable is off): " +
                       endpoint + ";"),
              1u);
    const auto put = listener_->lastRequest();
    EXPECT_EQ(put.method, "PUT");
    // The signed request names the login in its Authorization header, readable to whoever carries
    // the traffic.
    EXPECT_NE(put.header("Authorization").find("Credential=station-login/"), std::string::npos)
        << "the stand-in sees what a host on the way would see";
    removeTree(folder);
}

}  // namespace
}  // namespace quorbal::Testing
