#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "fake_http_peer.h"
#include "http_exchange.h"
#include "station_under_test.h"
#include "wait_until.h"

using namespace quorbal::Testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kClientSecret = "station-client-secret";
constexpr const char* kStorageLogin = "station-storage-login";
constexpr const char* kStoragePassword = "station-storage-password";
constexpr const char* kSetPriv = "/usr/bin/setpriv";
constexpr const char* kPython = "/usr/bin/python3";
constexpr int kNobody = 65534;

// What the other account's program printed in `mode`: its set_config reply and every request it received.
Poco::JSON::Object::Ptr runAsNobody(const std::string& mode) {
    // The script comes on standard input, opened by this (root) side: the clone may sit in a folder the
    // other account cannot read.
    const std::string command = std::string(kSetPriv) + " --reuid=" + std::to_string(kNobody) +
                                " --regid=" + std::to_string(kNobody) + " --clear-groups " + kPython + " - " +
                                std::to_string(kAgentPort) + " 30 " + mode + " < " + SIGHTRA_SOURCE_DIR +
                                "/tests/e2e/other_account.py";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return nullptr;
    std::string output;
    char block[4096];
    while (const size_t got = fread(block, 1, sizeof(block), pipe)) output.append(block, got);
    if (pclose(pipe) != 0) return nullptr;
    return Poco::JSON::Parser().parse(output).extract<Poco::JSON::Object::Ptr>();
}

std::string text(const Poco::JSON::Object::Ptr& object) {
    std::ostringstream out;
    object->stringify(out);
    return out.str();
}

// The station set up by its technician and logged in to its service; its storage a stand-in.
void setUpStation(StationUnderTest& station, FakeHttpPeer& storage) {
    storage.setDefault(ScriptedReply{200, "", "application/xml", "", {}});
    ASSERT_TRUE(station.agentReady());
    const std::string settings =
        R"({"device_ip":"127.0.0.1","device_port":")" + std::to_string(station.camera.port()) +
        R"(","monitoring_service_address":")" + station.service.address() + R"(","monitoring_service_port":")" +
        std::to_string(station.service.tokenPort()) + R"(","quorbal_monitoring_client_secret":")" + kClientSecret +
        R"(","quorbal_monitoring_device_id":")" + station.serviceOptions.deviceId +
        R"(","file_storage_service_address":")" + storage.baseUrl() +
        R"(","file_storage_service_bucket":"develop","file_storage_service_login":")" + kStorageLogin +
        R"(","file_storage_service_password":")" + kStoragePassword + R"(","monitoring_request_frequency":1000})";
    station.service.setClientSecret(kClientSecret);
    ASSERT_EQ(httpRequest(kAgentPort, "POST", "/api/agent/set_config", settings, "application/json").body,
              R"({"code":0,"data":null})");
    ASSERT_TRUE(waitUntil([&] { return !station.service.lastAccessToken().empty(); }, 20s))
        << "the station logged in to its service";
}

}  // namespace

// Every account of the station reaches the agent's local API as "this PC". One that points the agent at
// listeners of its own, and then plays the service that asks for the configuration, gets no credential.
TEST(OtherAccount, RedirectingTheAgentToItsOwnListenersYieldsNoCredential) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
    if (access(kSetPriv, X_OK) != 0 || access(kPython, X_OK) != 0) GTEST_SKIP() << "needs setpriv and python3";

    StationUnderTest station;
    FakeHttpPeer storage;
    setUpStation(station, storage);
    if (HasFatalFailure()) return;

    const auto attack = runAsNobody("service");
    ASSERT_TRUE(attack) << "the other account's program ran";
    EXPECT_EQ(attack->getValue<int>("user"), kNobody);
    // The agent cannot tell accounts apart: the change itself is taken.
    EXPECT_EQ(attack->getObject("set_config")->getValue<std::string>("body"), R"({"code":0,"data":null})");

    const auto received = attack->getArray("received");
    bool login = false;
    bool upload = false;
    for (size_t index = 0; index < received->size(); ++index) {
        const auto request = received->getObject(static_cast<unsigned>(index));
        for (const char* secret : {kClientSecret, kStorageLogin, kStoragePassword})
            EXPECT_EQ(text(request).find(secret), std::string::npos) << secret << " in " << text(request);
        const std::string path = request->getValue<std::string>("path");
        const std::string body = request->getValue<std::string>("body");
        if (path.find("/openid-connect/token") != std::string::npos) {
            login = true;
            const size_t secret = ("&" + body + "&").find("&client_secret=&");
            EXPECT_NE(secret, std::string::npos) << "an empty secret: " << body;
        }
        if (request->getValue<std::string>("method") == "PUT") {
            upload = true;
            const auto exported = Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>();
            EXPECT_EQ(exported->getValue<std::string>("quorbal_monitoring_client_secret"), "********");
            for (const char* key : {"file_storage_service_login", "file_storage_service_password"})
                EXPECT_EQ(exported->getValue<std::string>(key), "") << key;
        }
    }
    EXPECT_TRUE(login) << "the agent was redirected: its login came to the other account";
    EXPECT_TRUE(upload) << "the other account, as the service, had the configuration uploaded to itself";
}

// The other account moves only the storage, with credentials of its own, and waits for the real service
// to ask for the configuration: the file it gets holds its own credentials, not the service's secret.
TEST(OtherAccount, AStorageOfItsOwnReceivesTheConfigurationWithoutTheServiceSecret) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
    if (access(kSetPriv, X_OK) != 0 || access(kPython, X_OK) != 0) GTEST_SKIP() << "needs setpriv and python3";

    StationUnderTest station;
    FakeHttpPeer storage;
    setUpStation(station, storage);
    if (HasFatalFailure()) return;

    // The service asks once the storage has moved.
    std::thread service([&] {
        const bool moved = waitUntil(
            [&] {
                const auto reply = httpRequest(kAgentPort, "POST", "/api/agent/get_config",
                                               R"({"keys":["file_storage_service_address"]})", "application/json");
                return reply.body.find(storage.baseUrl()) == std::string::npos;
            },
            20s);
        if (moved) station.service.enqueueTask("t2", "download_config_file", R"({"any":1})");
    });
    const auto attack = runAsNobody("storage");
    service.join();
    ASSERT_TRUE(attack) << "the other account's program ran";

    bool upload = false;
    const auto received = attack->getArray("received");
    for (size_t index = 0; index < received->size(); ++index) {
        const auto request = received->getObject(static_cast<unsigned>(index));
        for (const char* secret : {kClientSecret, kStorageLogin, kStoragePassword})
            EXPECT_EQ(text(request).find(secret), std::string::npos) << secret << " in " << text(request);
        if (request->getValue<std::string>("method") != "PUT") continue;
        upload = true;
        const auto exported =
            Poco::JSON::Parser().parse(request->getValue<std::string>("body")).extract<Poco::JSON::Object::Ptr>();
        EXPECT_EQ(exported->getValue<std::string>("quorbal_monitoring_client_secret"), "********");
        EXPECT_EQ(exported->getValue<std::string>("file_storage_service_password"), "own-password");
    }
    EXPECT_TRUE(upload) << "the configuration went to the other account's storage";
}
