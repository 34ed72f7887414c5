/*
 * Checks what a change of settings may do to stored secrets and which keys are restricted. Two
 * tests ask the key rules directly: which settings are local-only and which may be exported to the
 * storage. The others use a fixture that migrates a database, saves a full set of addresses and
 * secrets, and keeps the session, mutex and loaded map that each save works on. They save a
 * further body that clears or keeps credentials, then compare the three secrets in the map with a
 * fresh load from the database.
 */
#include <mutex>
#include <string>
#include <vector>

#include <Poco/Data/Session.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include "agent_migrations.h"
#include "config_cipher.h"
#include "config_store.h"
#include "database.h"
#include "migration_runner.h"
#include "setting_guard.h"
#include "temp_home.h"

namespace quorbal::Engine::Test {
namespace {

using namespace Poco::Data::Keywords;
using Keys = std::vector<std::string>;

// Loads and saves here all go through this one cipher, so a reload reads with the same key the
// save was given.
const ConfigCipher kCipher("Q7fz2LmPx9aK4sWd1vBn8cRt3yHe6uJo");

Poco::JSON::Object::Ptr json(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// The presence of a key is enough: allowed_origins is listed although its value is empty. The
// result is alphabetical, whatever the order in the body.
TEST(SettingGuard, OnlyTheAccessListsAndThePlainHttpPermitAreLocalOnly) {
    EXPECT_EQ(localOnlySettingsIn(*json(R"({"allowed_origins":"","device_ip":"1","admin_allowed_hosts":"x",)"
                                        R"("plain_http_credentials_enable":true,"allowed_host_names":"n",)"
                                        R"("quorbal_monitoring_client_secret":"s"})")),
              (Keys{"admin_allowed_hosts", "allowed_host_names", "allowed_origins", "plain_http_credentials_enable"}));
    EXPECT_TRUE(localOnlySettingsIn(*json(R"({"device_ip":"1","monitoring_service_address":"x"})")).empty());
}

// The client secret is held back, while the storage's own login and password may go out with the
// configuration.
TEST(SettingGuard, AConfigurationSentToTheStorageHoldsNoSecretOfTheService) {
    EXPECT_FALSE(exportedToStorage("quorbal_monitoring_client_secret"));
    for (const char* key : {"file_storage_service_login", "file_storage_service_password", "device_ip",
                            "monitoring_service_address"})
        EXPECT_TRUE(exportedToStorage(key)) << "case: " << key;
}

// A station that holds both secrets, and what each change does to them.
class AddressCredentialsTest : public ::testing::Test {
protected:
    // Must be repeatable on a database that is already migrated, because the table test calls it
    // again before each row.
    void SetUp() override {
        MigrationRunner runner(session_);
        addAgentMigrations(runner, "/images", "127.0.0.1");
        runner.run();
        config_ = loadConfiguration(session_, kCipher);
        // Addresses and secrets go in one save, so the station ends in the same state whichever
        // row moved an address or emptied a secret before.
        saveConfiguration(*json(R"({"monitoring_service_address":"https://service.example","monitoring_service_port":"443",)"
                                R"("quorbal_monitoring_client_secret":"client-secret-1",)"
                                R"("file_storage_service_address":"https://storage.example",)"
                                R"("file_storage_service_bucket":"station","file_storage_service_login":"login-1",)"
                                R"("file_storage_service_password":"password-1"})"),
                          mutex_, session_, kCipher, config_);
    }
    void TearDown() override { Testing::removeTree(folder_); }

    // The credentials as held now and as a restart would load them.
    std::vector<std::string> credentials() {
        const ConfigMap reloaded = loadConfiguration(session_, kCipher);
        std::vector<std::string> values;
        // The expected lists in the tests rely on this order: client secret, storage login,
        // storage password.
        for (const char* key :
             {"quorbal_monitoring_client_secret", "file_storage_service_login", "file_storage_service_password"}) {
            values.push_back(config_.at(key).convert<std::string>());
            // A save has to change the map and the database alike; a secret cleared in only one of
            // them fails here.
            EXPECT_EQ(reloaded.at(key).convert<std::string>(), values.back()) << "after a restart: " << key;
        }
        return values;
    }

    std::string folder_ = Testing::makeScratchFolder("setting-guard");
    // Members are initialised in the order they are declared, so the folder has to stand above the
    // session that opens a file in it.
    Poco::Data::Session session_ = openDatabase(folder_ + "/service.db");
    std::mutex mutex_;
    ConfigMap config_;
};

// The service's address and port guard the client secret; the storage's address and bucket guard
// its login and password. A guarded secret survives a move only when the same save carries a value
// for it: with login-2 sent and no password, the login stays and the password is emptied.
TEST_F(AddressCredentialsTest, AnAddressChangedWithoutItsSecretClearsItAndOnlyIt) {
    const Keys kept = {"client-secret-1", "login-1", "password-1"};
    const struct {
        const char* name;
        const char* change;
        // Keys the save reports as cleared, in alphabetical order, which puts the storage's two
        // before the client secret when both move.
        Keys cleared;
        Keys after;  // client secret, storage login, storage password
    } rows[] = {
        {"service address", R"({"monitoring_service_address":"http://127.0.0.1"})",
         {"quorbal_monitoring_client_secret"}, {"", "login-1", "password-1"}},
        {"service port alone", R"({"monitoring_service_port":"9999"})", {"quorbal_monitoring_client_secret"},
         {"", "login-1", "password-1"}},
        {"service moved with a new secret", R"({"monitoring_service_address":"https://b.example",)"
                                            R"("quorbal_monitoring_client_secret":"client-secret-2"})",
         {}, {"client-secret-2", "login-1", "password-1"}},
        {"storage address", R"({"file_storage_service_address":"http://127.0.0.1:9998"})",
         {"file_storage_service_login", "file_storage_service_password"}, {"client-secret-1", "", ""}},
        {"storage bucket", R"({"file_storage_service_bucket":"other"})",
         {"file_storage_service_login", "file_storage_service_password"}, {"client-secret-1", "", ""}},
        {"storage moved with its login only", R"({"file_storage_service_address":"https://c.example",)"
                                              R"("file_storage_service_login":"login-2"})",
         {"file_storage_service_password"}, {"client-secret-1", "login-2", ""}},
        {"both moved", R"({"monitoring_service_address":"http://127.0.0.1","file_storage_service_bucket":"b"})",
         {"file_storage_service_login", "file_storage_service_password", "quorbal_monitoring_client_secret"},
         {"", "", ""}},
        // A form that sends every field again moves nothing.
        {"same addresses again, the port as a number",
         R"({"monitoring_service_address":"https://service.example","monitoring_service_port":443,)"
         R"("file_storage_service_address":"https://storage.example","file_storage_service_bucket":"station"})",
         {}, kept},
        {"another setting", R"({"device_ip":"127.0.0.2","monitoring_request_frequency":5000})", {}, kept},
    };
    for (const auto& row : rows) {
        // Without a fresh start, the client secret emptied by the first row would leave the port
        // row nothing to clear.
        SetUp();
        EXPECT_EQ(saveConfiguration(*json(row.change), mutex_, session_, kCipher, config_,
                                    AddressChange::ClearsCredentials),
                  row.cleared)
            << "case: " << row.name;
        // The returned list only names keys; this shows that the values themselves are gone, or
        // kept.
        EXPECT_EQ(credentials(), row.after) << "case: " << row.name;
    }
}

// Both addresses move with no secret in the body, a change that clears all three secrets in the
// other mode; here nothing is reported and all three stay.
TEST_F(AddressCredentialsTest, TheServiceItselfMayMoveItsCredentials) {
    EXPECT_TRUE(saveConfiguration(*json(R"({"monitoring_service_address":"https://new.example",)"
                                        R"("file_storage_service_address":"https://new-storage.example"})"),
                                  mutex_, session_, kCipher, config_, AddressChange::KeepsCredentials)
                    .empty());
    EXPECT_EQ(credentials(), (Keys{"client-secret-1", "login-1", "password-1"}));
    // Proves that the move took place, so the kept credentials do not come from a save that did
    // nothing.
    EXPECT_EQ(config_.at("monitoring_service_address").convert<std::string>(), "https://new.example");
}

// The null makes the save throw although the address beside it is valid, and by itself that
// address would have cleared the client secret.
TEST_F(AddressCredentialsTest, AFailedSaveClearsNothing) {
    EXPECT_ANY_THROW(saveConfiguration(*json(R"({"monitoring_service_address":"http://127.0.0.1","z":null})"),
                                       mutex_, session_, kCipher, config_, AddressChange::ClearsCredentials));
    EXPECT_EQ(credentials(), (Keys{"client-secret-1", "login-1", "password-1"}));
    // The old address must stay along with the old secret, or the secret would be paired with an
    // address it was not given for.
    EXPECT_EQ(config_.at("monitoring_service_address").convert<std::string>(), "https://service.example");
}

}  // namespace
}  // namespace quorbal::Engine::Test
