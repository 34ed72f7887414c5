#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include "agent_migrations.h"
#include "config_cipher.h"
#include "config_store.h"
#include "database.h"
#include "reply_envelope.h"
#include "log_reader.h"
#include "migration_runner.h"
#include "temp_home.h"

namespace quorbal::Engine::Test {
namespace {

using namespace Poco::Data::Keywords;
using Poco::Dynamic::Var;

// Shared by the fixture and the expected rows. Some rows encrypt the same text again and compare
// the result with the stored text, which relies on equal input giving equal output.
const ConfigCipher kCipher("Q7fz2LmPx9aK4sWd1vBn8cRt3yHe6uJo");

Poco::JSON::Object::Ptr json(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// Same C++ type and same value.
::testing::AssertionResult sameVar(const Var& actual, const Var& expected) {
    // The type is compared first, because the text comparison below can't tell the integer 20000
    // from the string "20000".
    if (actual.type() != expected.type())
        return ::testing::AssertionFailure() << "type " << actual.type().name() << " != " << expected.type().name();
    // An empty Var can't be converted to a string, so two empty ones are accepted before any
    // conversion is tried.
    if (actual.isEmpty() || actual.convert<std::string>() == expected.convert<std::string>())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual.convert<std::string>() << " != " << expected.convert<std::string>();
}

class ConfigStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The migrations must run before the load, since they create and fill the table it reads.
        MigrationRunner runner(session_);
        addAgentMigrations(runner, "/images", "127.0.0.1");
        runner.run();
        config_ = loadConfiguration(session_, kCipher);
    }
    void TearDown() override { Testing::removeTree(folder_); }

    // Equality includes both timestamps, so a failed save that only touched updated_at would still
    // be noticed.
    struct Row {
        std::string type, value, createdAt, updatedAt;
        bool operator==(const Row& other) const {
            return type == other.type && value == other.value && createdAt == other.createdAt &&
                   updatedAt == other.updatedAt;
        }
    };
    // Reads the rows as stored, without cipher or type conversion, so encrypted values appear here
    // as ciphertext.
    std::map<std::string, Row> table() {
        std::map<std::string, Row> rows;
        std::string key;
        Row row;
        Poco::Data::Statement select(session_);
        // range(0, 1) makes each execute fetch at most one row into the same variables; the loop
        // copies them into the map before the next fetch overwrites them. An execute that fetches
        // nothing must not store the old row again.
        select << "SELECT key, type, value, created_at, updated_at FROM configurations", into(key), into(row.type),
            into(row.value), into(row.createdAt), into(row.updatedAt), range(0, 1);
        while (!select.done())
            if (select.execute() > 0) rows[key] = row;
        return rows;
    }
    void save(const std::string& body) { saveConfiguration(*json(body), mutex_, session_, kCipher, config_); }

    // The order of these members matters: the session opens a file inside the folder, so the
    // folder has to exist first.
    std::string folder_ = Testing::makeScratchFolder("config-store");
    Poco::Data::Session session_ = openDatabase(folder_ + "/service.db");
    std::mutex mutex_;
    ConfigMap config_;
};

TEST(ConfigConversion, FollowsTheConversionOrder) {
    const std::string secret = kCipher.encryptValue("s3cret");
    // A number that can't be read stays text instead of failing: 3000000000 is above 2147483647
    // and comes back as a string, while "  -42abc" gives -42 because reading stops at the a. For
    // bool only the exact text true counts; TRUE, 1 and yes all become false without an error.
    const struct {
        const char* name;
        std::string value, type;
        Var expected;
        bool undecryptable;
    } rows[] = {
        {"empty int", "", "int", std::string(), false},
        {"empty encrypted, no decryption attempt", "", "encrypted_string", std::string(), false},
        {"int", "20000", "int", 20000, false},
        {"int with blanks and tail", "  -42abc", "int", -42, false},
        {"int out of 32-bit range", "3000000000", "int", std::string("3000000000"), false},
        {"int without digits", "abc", "int", std::string("abc"), false},
        {"double", "2.5", "double", 2.5, false},
        {"double overflow", "1e999", "double", std::string("1e999"), false},
        {"double without digits", "x", "double", std::string("x"), false},
        {"bool true", "true", "bool", true, false},
        {"bool capitals", "TRUE", "bool", false, false},
        {"bool one", "1", "bool", false, false},
        {"bool yes", "yes", "bool", false, false},
        {"encrypted", secret, "encrypted_string", std::string("s3cret"), false},
        {"encrypted seeded in plain", "sightra-agent", "encrypted_string", std::string("sightra-agent"), true},
        // Never its Base64 text, which a later save would encrypt as if it were the credential.
        {"encrypted under another key", ConfigCipher("another-passphrase-of-32-chars!!").encryptValue("s3cret"),
         "encrypted_string", std::string(), true},
        {"string that looks numeric", "20000", "string", std::string("20000"), false},
        {"unknown type", "5", "blob", std::string("5"), false},
    };
    for (const auto& row : rows) {
        bool undecryptable = false;
        EXPECT_TRUE(sameVar(toTypedValue(row.value, row.type, kCipher, &undecryptable), row.expected))
            << "case: " << row.name;
        // An empty encrypted value and one encrypted under another key both come back as empty
        // text; this flag is what tells them apart.
        EXPECT_EQ(undecryptable, row.undecryptable) << "case: " << row.name;
    }
}

TEST_F(ConfigStoreTest, LoadsTheSeededConfiguration) {
    EXPECT_EQ(config_.size(), 27u);
    const std::pair<const char*, Var> expected[] = {
        {"monitoring_request_frequency", 20000},
        {"monitoring_getting_tasks", true},
        {"recognition_image_sending_enable", true},
        {"monitoring_service_port", std::string("443")},
        {"quorbal_monitoring_client_secret", std::string()},
        {"file_storage_service_password", std::string()},
        {"file_storage_service_login", std::string("sightra-agent")},
        {"product_prediction_data_folder_path", std::string("/images")},
        {"device_ip", std::string("127.0.0.1")},
        {"monitoring_recognitions_per_pass", 1},
        {"recognition_queue_max_count", 100000},
        {"recognition_images_max_mb", 2048},
        {"log_retention_days", 90},
        {"admin_allowed_hosts", std::string()},
        {"plain_http_credentials_enable", false},
        {"allowed_host_names", std::string()},
        {"allowed_origins", std::string()},
        {"rejected_recognitions_max_count", 1000},
        {"log_day_max_mb", 100},
        {"camera_request_timeout_ms", 10000},
    };
    for (const auto& [key, value] : expected) EXPECT_TRUE(sameVar(config_.at(key), value)) << "case: " << key;
}

TEST_F(ConfigStoreTest, SavesTypedTextAndKeepsTheValuesAsPassed) {
    // Moves all rows far into the past, so a new updated_at shows at once without waiting for the
    // clock to reach another second.
    session_ << "UPDATE configurations SET created_at = '2000-01-01 00:00:00', updated_at = '2000-01-01 00:00:00'",
        now;
    const struct {
        const char* name;
        std::string body, key, storedType, storedValue;
        // The value expected in the map right after the save. It has the type the JSON parser gave
        // it, so 15000 is an Int64 here, although the load after a restart makes it an int.
        Var held;
    } rows[] = {
        {"new text", R"({"new_text":"abc"})", "new_text", "string", "abc", std::string("abc")},
        {"new integer", R"({"new_int":-15})", "new_int", "int", "-15", Poco::Int64(-15)},
        {"new double", R"({"new_double":0.1})", "new_double", "double", "0.1", 0.1},
        {"new bool", R"({"new_bool":false})", "new_bool", "bool", "false", false},
        {"number under an int key", R"({"monitoring_request_frequency":15000})", "monitoring_request_frequency",
         "int", "15000", Poco::Int64(15000)},
        {"number under a string key keeps the type", R"({"device_port":8080})", "device_port", "string", "8080",
         Poco::Int64(8080)},
        {"text under a bool key keeps the type", R"({"monitoring_getting_tasks":"no"})", "monitoring_getting_tasks",
         "bool", "no", std::string("no")},
        {"credential", R"({"file_storage_service_password":"pw"})", "file_storage_service_password",
         "encrypted_string", kCipher.encryptValue("pw"), std::string("pw")},
        {"credential given as a number", R"({"quorbal_monitoring_client_secret":123})",
         "quorbal_monitoring_client_secret", "encrypted_string", kCipher.encryptValue("123"), Poco::Int64(123)},
    };
    // Taken once before the first save, so a key counts as new by its state at the start. No key
    // appears in two rows, which keeps the cases independent although they share one table.
    const auto before = table();
    for (const auto& row : rows) {
        save(row.body);
        const auto stored = table().at(row.key);
        // A new key gets all columns; an existing one keeps its type and created_at.
        EXPECT_EQ(stored.createdAt == "2000-01-01 00:00:00", before.count(row.key) == 1) << "case: " << row.name;
        EXPECT_EQ(stored.type, row.storedType) << "case: " << row.name;
        EXPECT_EQ(stored.value, row.storedValue) << "case: " << row.name;
        EXPECT_NE(stored.updatedAt, "2000-01-01 00:00:00") << "case: " << row.name;
        EXPECT_TRUE(sameVar(config_.at(row.key), row.held)) << "case: " << row.name;
    }

    // A restart converts the stored text by the stored type.
    const ConfigMap reloaded = loadConfiguration(session_, kCipher);
    // Here the stored type wins over the passed one: device_port was held as the number 8080 but
    // its type is string, so it returns as text; "no" under a bool key becomes false; the secret
    // given as the number 123 returns as "123".
    const std::pair<const char*, Var> afterRestart[] = {
        {"monitoring_request_frequency", 15000},
        {"device_port", std::string("8080")},
        {"monitoring_getting_tasks", false},
        {"file_storage_service_password", std::string("pw")},
        {"quorbal_monitoring_client_secret", std::string("123")},
        {"new_int", -15},
    };
    for (const auto& [key, value] : afterRestart) EXPECT_TRUE(sameVar(reloaded.at(key), value)) << "case: " << key;
}

TEST_F(ConfigStoreTest, AFailedSaveChangesNeitherTableNorMap) {
    // Makes one insert fail inside the database itself, after the value has passed the type check,
    // so the rollback is tested as well as the refusal of bad types.
    session_ << "CREATE TRIGGER refuse_boom BEFORE INSERT ON configurations WHEN NEW.key = 'boom' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END",
        now;
    // The bad entry stands between a_first and z_last, also in alphabetical order, so a save that
    // wrote entries one by one without undoing them would leave a_first behind.
    // 18446744073709551615 is above 9223372036854775807, the largest signed 64-bit value.
    const struct {
        const char* name;
        std::string body;
        bool invalidType;
    } rows[] = {
        {"null", R"({"a_first":"x","device_ip":null,"z_last":"y"})", true},
        {"array", R"({"a_first":"x","device_ip":["1"],"z_last":"y"})", true},
        {"object", R"({"a_first":"x","device_ip":{"a":1},"z_last":"y"})", true},
        {"unsigned", R"({"a_first":"x","device_ip":18446744073709551615,"z_last":"y"})", true},
        {"database error", R"({"a_first":"x","boom":"1","z_last":"y"})", false},
    };
    const auto tableBefore = table();
    // The map is compared as JSON text, which covers all its keys and values in one string.
    const std::string mapBefore = toCompactJson(configToJson(config_));
    for (const auto& row : rows) {
        // InvalidArgumentException derives from Poco::Exception, so its handler must come first;
        // otherwise the general one would take both kinds.
        try {
            save(row.body);
            ADD_FAILURE() << "case: " << row.name << ": the save succeeded";
        } catch (const Poco::InvalidArgumentException& error) {
            EXPECT_TRUE(row.invalidType) << "case: " << row.name;
            EXPECT_EQ(error.message(), "Invalid config value type") << "case: " << row.name;
        } catch (const Poco::Exception& error) {
            EXPECT_FALSE(row.invalidType) << "case: " << row.name << ": " << error.displayText();
        }
        EXPECT_TRUE(table() == tableBefore) << "case: " << row.name;
        EXPECT_EQ(toCompactJson(configToJson(config_)), mapBefore) << "case: " << row.name;
        EXPECT_TRUE(mutex_.try_lock()) << "case: " << row.name << ": the lock is released";
        // Releases what try_lock just took; the save of the next row would otherwise wait forever.
        mutex_.unlock();
    }

    // An empty object is a valid save with nothing to do: not even a timestamp may change.
    save("{}");
    EXPECT_TRUE(table() == tableBefore);
    EXPECT_EQ(toCompactJson(configToJson(config_)), mapBefore);
}

TEST_F(ConfigStoreTest, NamesEachUndecryptableKeyOnceAndNeverItsValue) {
    save(R"({"file_storage_service_password":"pw-one","quorbal_monitoring_client_secret":"pw-two"})");
    const std::string storedPassword = table().at("file_storage_service_password").value;

    const char* const keys[] = {"file_storage_service_password", "quorbal_monitoring_client_secret",
                                "file_storage_service_login"};
    // Encrypted values count as absent; the seeded login, stored in plain, is kept as it is.
    auto warning = [](const std::string& key) {
        return "Configuration value of " + key + " could not be decrypted, " +
               (key == "file_storage_service_login" ? "kept as stored;" : "treated as absent;");
    };
    // Other tests may have written the same lines to today's log, so the counts before the load
    // are kept and only the increase is checked.
    std::map<std::string, size_t> warningsBefore;
    for (const char* key : keys) warningsBefore[key] = Testing::logCount(warning(key));

    // Another passphrase, as after a key file was replaced.
    const ConfigMap reloaded = loadConfiguration(session_, ConfigCipher("a-replaced-passphrase-32-chars!!"));
    // Makes sure there was a stored value to fail on; with an empty one the checks below would
    // pass without any decryption.
    EXPECT_FALSE(storedPassword.empty());
    EXPECT_TRUE(sameVar(reloaded.at("file_storage_service_password"), std::string()));
    EXPECT_TRUE(sameVar(reloaded.at("quorbal_monitoring_client_secret"), std::string()));
    EXPECT_TRUE(sameVar(reloaded.at("file_storage_service_login"), std::string("sightra-agent")));
    for (const char* key : keys)
        EXPECT_EQ(Testing::logCount(warning(key)), warningsBefore[key] + 1) << "case: " << key;
    // The login is searched for too: it is kept as stored, but its warning may name only the key.
    const std::string log = Testing::readFile(Testing::todayLogPath());
    for (const char* secret : {"pw-one", "pw-two", "sightra-agent"})
        EXPECT_EQ(log.find(secret), std::string::npos) << "case: " << secret;
}

TEST_F(ConfigStoreTest, ConfigToJsonHoldsTheValuesAsHeld) {
    save(R"({"file_storage_service_password":"pw","ratio":2.5})");
    const auto object = configToJson(config_);
    EXPECT_EQ(object->size(), config_.size());
    // The password appears in clear, exactly as the map holds it; the conversion hides nothing.
    EXPECT_EQ(object->getValue<std::string>("file_storage_service_password"), "pw");
    EXPECT_EQ(object->getValue<double>("ratio"), 2.5);
    EXPECT_EQ(object->getValue<int>("monitoring_request_frequency"), 20000);
    EXPECT_TRUE(object->getValue<bool>("monitoring_getting_tasks"));
}

}  // namespace
}  // namespace quorbal::Engine::Test
