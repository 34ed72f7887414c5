/*
 * Feeds JSON bodies of settings to the check for values of the wrong kind and to the check for
 * unknown keys. One test takes its body from a freshly migrated database, which holds the seeds
 * and the table of kinds against each other; the others use literal bodies at the edges of each
 * kind. The two checks answer separately: a key that is no setting shows up only as unknown.
 */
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
#include "setting_check.h"
#include "temp_home.h"

namespace quorbal::Engine::Test {
namespace {

// Extracting throws when the root of the text is not an object, so a malformed row cannot pass as
// an empty body.
Poco::JSON::Object::Ptr json(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

std::vector<std::string> misfitKeys(const std::string& text) {
    std::vector<std::string> keys;
    for (const auto& misfit : misfitSettingsIn(*json(text))) keys.push_back(misfit.key);
    return keys;
}

// A new setting added to the migrations without a kind here would go unchecked: every seeded key has
// one, and every seeded value fits it, through a save as a page or the service would send it.
TEST(SettingCheck, EverySeededSettingHasAKindAndItsSeedFits) {
    const std::string folder = Testing::makeScratchFolder("setting-check");
    {
        // The inner block closes the session before the folder with its database file is removed.
        Poco::Data::Session session = openDatabase(folder + "/service.db");
        MigrationRunner runner(session);
        addAgentMigrations(runner, "/images", "127.0.0.1");
        runner.run();
        const ConfigMap config = loadConfiguration(session, ConfigCipher("Q7fz2LmPx9aK4sWd1vBn8cRt3yHe6uJo"));
        // Without a lower bound, a load that returned nothing would pass the loop below with no
        // key checked.
        ASSERT_GT(config.size(), 16u);
        Poco::JSON::Object values;
        for (const auto& [key, value] : config) {
            SettingKind kind;
            EXPECT_TRUE(settingKindOf(key, kind)) << "case: " << key;
            // Loaded "int" rows are 32-bit; a JSON reply carries them as 64-bit integers.
            values.set(key, value.isInteger() && !value.isBoolean() ? Poco::Dynamic::Var(value.convert<Poco::Int64>())
                                                                   : value);
        }
        // Comparing the description, rather than testing for an empty list, makes a failure print
        // the keys and what was expected of them.
        EXPECT_EQ(describeMisfits(misfitSettingsIn(values)), "");
        EXPECT_TRUE(unknownSettingsIn(values).empty());
    }
    Testing::removeTree(folder);
}

// Ports are text of plain digits from 1 to 65535, so a space, a sign, an empty text or a bare
// number is refused. Integer settings must fit 32 bits: 2147483647 passes and 2147483648 does not,
// nor does a fraction, a quoted number or a boolean. Switches take true or false, not 0 or
// "false".
TEST(SettingCheck, EachKindRefusesWhatItsReadersCannotUse) {
    const struct {
        const char* body;
        std::vector<std::string> refused;
    } rows[] = {
        {R"({"device_port":"1","monitoring_service_port":"65535"})", {}},
        {R"({"device_port":"0"})", {"device_port"}},
        {R"({"device_port":"65536"})", {"device_port"}},
        {R"({"device_port":"99999999999999999999"})", {"device_port"}},
        {R"({"device_port":" 80"})", {"device_port"}},
        {R"({"device_port":"-80"})", {"device_port"}},
        {R"({"device_port":""})", {"device_port"}},
        {R"({"device_port":80})", {"device_port"}},
        {R"({"monitoring_request_frequency":20000,"log_retention_days":-1})", {}},
        {R"({"monitoring_request_frequency":2147483647})", {}},
        {R"({"monitoring_request_frequency":2147483648})", {"monitoring_request_frequency"}},
        {R"({"monitoring_request_frequency":-2147483649})", {"monitoring_request_frequency"}},
        {R"({"monitoring_request_frequency":1.5})", {"monitoring_request_frequency"}},
        {R"({"monitoring_request_frequency":"20000"})", {"monitoring_request_frequency"}},
        {R"({"monitoring_request_frequency":false})", {"monitoring_request_frequency"}},
        {R"({"recognition_image_sending_enable":false,"plain_http_credentials_enable":true})", {}},
        {R"({"recognition_image_sending_enable":"false"})", {"recognition_image_sending_enable"}},
        {R"({"recognition_image_sending_enable":0})", {"recognition_image_sending_enable"}},
        {R"({"device_ip":"","quorbal_monitoring_client_secret":"s"})", {}},
        {R"({"device_ip":127})", {"device_ip"}},
        {R"({"quorbal_monitoring_client_secret":true})", {"quorbal_monitoring_client_secret"}},
        // The save refuses these itself; a key that is no setting is no misfit.
        {R"({"device_ip":null,"device_port":["80"],"logging_level":{"a":1}})", {}},
        {R"({"devise_ip":5})", {}},
        {R"({"log_retention_days":"x","device_port":"x","allowed_origins":1})",
         {"allowed_origins", "device_port", "log_retention_days"}},
    };
    // The comparison includes order: the last row sends log_retention_days first, yet its misfits
    // are expected alphabetically.
    for (const auto& row : rows) EXPECT_EQ(misfitKeys(row.body), row.refused) << "case: " << row.body;
    EXPECT_EQ(unknownSettingsIn(*json(R"({"zeta":1,"device_ip":"x","alpha":2})")),
              (std::vector<std::string>{"alpha", "zeta"}));
}

// A password sent as a number is a misfit, and its description may give the key and the expected
// kind but not the 1234567 that was sent.
TEST(SettingCheck, AReasonNeverHoldsTheValue) {
    const auto misfits = misfitSettingsIn(*json(R"({"file_storage_service_password":1234567})"));
    ASSERT_EQ(misfits.size(), 1u);
    EXPECT_EQ(describeMisfits(misfits), "file_storage_service_password (expected text)");
}

}  // namespace
}  // namespace quorbal::Engine::Test
