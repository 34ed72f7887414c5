#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include <Poco/Data/Session.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "agent_home.h"
#include "child_process.h"
#include "config_cipher.h"
#include "config_key.h"
#include "database.h"
#include "http_exchange.h"
#include "log_reader.h"
#include "temp_home.h"

using namespace quorbal::Testing;
using namespace std::chrono_literals;

namespace {

Poco::JSON::Object::Ptr settings() {
    const auto reply = httpRequest(kAgentPort, "POST", "/api/agent/get_config", "{}", "application/json");
    return Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>()->getObject("data");
}

// `start` counts the starts in this home: its tray must be up before the stop signal, and the log
// already holds the lines of the earlier ones.
void runOnce(const AgentHome& home, const std::vector<std::string>& environment,
             const std::function<void()>& whileRunning, size_t start = 1) {
    ChildProcess agent(SIGHTRA_AGENT_BINARY, {}, home.environment(environment));
    ASSERT_TRUE(waitForPort(kAgentPort, 20s));
    ASSERT_TRUE(home.waitForTray(start));
    whileRunning();
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.waitForExit(30s), std::optional<int>(0));
}

}  // namespace

// The station's seed file and SIGHTRA_SEED_* variables fill a new database; an existing one keeps its values.
TEST(StationSeeds, FileAndEnvironmentSeedTheFirstStartOnly) {
    AgentHome home;
    const std::string seedFile = home.path() + "/seed.conf";
    writeFile(seedFile,
              "# station 12\n"
              "device_port = 8123\n"
              "quorbal_monitoring_device_id = station-12\n"
              "file_storage_service_bucket=station-bucket\n"
              "logging_level = debug\n");
    const std::vector<std::string> first = {"SIGHTRA_SEED_FILE=" + seedFile, "SIGHTRA_SEED_DEVICE_PORT=8124"};
    runOnce(home, first, [] {
        const auto values = settings();
        EXPECT_EQ(values->getValue<std::string>("device_port"), "8124") << "the environment wins over the file";
        EXPECT_EQ(values->getValue<std::string>("quorbal_monitoring_device_id"), "station-12");
        EXPECT_EQ(values->getValue<std::string>("file_storage_service_bucket"), "station-bucket");
        // Not a seedable key: the fixed seed stays.
        EXPECT_EQ(values->getValue<std::string>("logging_level"), "info");
        // Unset in both: the build's value.
        EXPECT_EQ(values->getValue<std::string>("monitoring_service_port"), "443");
    });

    writeFile(seedFile, "device_port = 9000\nquorbal_monitoring_device_id = station-99\n");
    runOnce(home, {"SIGHTRA_SEED_FILE=" + seedFile, "SIGHTRA_SEED_FILE_STORAGE_SERVICE_BUCKET=other"}, [] {
        const auto values = settings();
        EXPECT_EQ(values->getValue<std::string>("device_port"), "8124");
        EXPECT_EQ(values->getValue<std::string>("quorbal_monitoring_device_id"), "station-12");
        EXPECT_EQ(values->getValue<std::string>("file_storage_service_bucket"), "station-bucket");
    }, 2);
}

// A login given in the station's seeds is stored like a login saved through set_config: enciphered
// under the station's key, never in clear; no start warns that it cannot be read.
TEST(StationSeeds, ASeededLoginIsStoredEncipheredAndReadsBackWithoutWarning) {
    AgentHome home;
    const std::string login = "station-12-login";
    for (size_t start = 1; start <= 2; ++start)
        runOnce(home, {"SIGHTRA_SEED_FILE_STORAGE_SERVICE_LOGIN=" + login}, [] {}, start);

    const std::string dataFolder = home.path() + "/.local/share/QUORBAL/SightraAgent/";
    std::string stored;
    {
        Poco::Data::Session database = quorbal::Engine::Test::openDatabase(dataFolder + "service.db");
        database << "SELECT value FROM configurations WHERE key = 'file_storage_service_login'",
            Poco::Data::Keywords::into(stored), Poco::Data::Keywords::now;
    }
    EXPECT_TRUE(quorbal::Engine::Test::looksEnciphered(stored)) << stored;
    const quorbal::Engine::Test::ConfigCipher cipher(
        quorbal::Engine::Test::loadOrCreateConfigKey(dataFolder + "config.key"));
    EXPECT_EQ(cipher.decryptValue(stored), login);

    size_t warnings = 0;
    for (const auto& message : logMessages(home.logFolder()))
        if (message.find("could not be decrypted") != std::string::npos) ++warnings;
    EXPECT_EQ(warnings, 0u) << "a start warned about a stored value";
    EXPECT_EQ(logCount("Starting Sightra Agent server", home.logFolder()), 2u) << "two starts read";
}
