/*
 * Checks how the passphrase file behind the configuration cipher is made, read and refused, first
 * by itself and then beside a database that holds encrypted values. Every test works in a scratch
 * folder of its own, which the fixture removes afterwards. The last test is one long sequence:
 * fresh database, two saved credentials, key file deleted, a save without a credential, a save
 * with one, a new start. Its steps build on the file and rows left by the earlier ones, so their
 * order can't change.
 */
#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/Data/Session.h>
#include <Poco/File.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config_key.h"
#include "config_store.h"
#include "log_reader.h"
#include "migrated_database.h"
#include "temp_home.h"

namespace quorbal::Engine::Test {
namespace {

using Testing::makeScratchFolder;
using Testing::readFile;
using Testing::writeFile;

class ConfigKeyTest : public ::testing::Test {
protected:
    void TearDown() override { Testing::removeTree(folder_); }

    // Declared before path_, which is built from it: members are initialised in declaration order.
    std::string folder_ = makeScratchFolder("config-key");
    std::string path_ = folder_ + "/config.key";
};

TEST_F(ConfigKeyTest, CreatesAPrivateRandomKeyOnceAndReadsItLater) {
    const std::string key = loadOrCreateConfigKey(path_);
    ASSERT_EQ(key.size(), kConfigKeyLength);
    // The cast is needed because char may be signed, and std::isprint is undefined for negative
    // values other than EOF.
    for (char c : key) EXPECT_TRUE(std::isprint(static_cast<unsigned char>(c))) << key;
    EXPECT_EQ(readFile(path_), key);

    struct stat info {};
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    // The mask drops the file type bits of st_mode; 0600 leaves read and write to the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_EQ(loadOrCreateConfigKey(path_), key);
    EXPECT_EQ(readFile(Testing::todayLogPath()).find(key), std::string::npos) << "the key must never be logged";

    // With the file gone the next call has nothing to read, so an equal key would mean a fixed
    // one.
    Testing::removeTree(path_);
    EXPECT_NE(loadOrCreateConfigKey(path_), key) << "a new key is random";
}

TEST_F(ConfigKeyTest, ReadsAnExistingFileAndRejectsABrokenOne) {
    // 26 letters and 6 digits make 32 characters. The short row therefore has 31 and the long one
    // 33, while the tab row is back at 32 and can fail only for its content.
    const std::string good = "abcdefghijklmnopqrstuvwxyz012345";
    const struct {
        const char* name;
        std::string content;
        bool valid;
    } rows[] = {
        {"exact", good, true},
        {"editor line end", good + "\r\n", true},
        {"short", good.substr(1), false},
        {"long", good + "6", false},
        {"control character", good.substr(1) + "\t", false},
        {"empty", "", false},
    };
    for (const auto& row : rows) {
        writeFile(path_, row.content);
        if (row.valid)
            EXPECT_EQ(loadOrCreateConfigKey(path_), good) << "case: " << row.name;
        else
            EXPECT_THROW(loadOrCreateConfigKey(path_), std::runtime_error) << "case: " << row.name;
        // Compares the raw file, so the line end that is left out of the returned key must still
        // be on disk, and a refused file must stay as it was.
        EXPECT_EQ(readFile(path_), row.content) << "case: " << row.name << ": the file is never replaced";
    }
}

// The key file of a database: read when present; made at once when nothing depends on it; never made
// in silence when stored credentials were encrypted with the one that went missing.
TEST_F(ConfigKeyTest, AMissingKeyFileIsReplacedOnlyWhenNothingWasEncryptedWithIt) {
    using namespace Poco::Data::Keywords;
    Poco::Data::Session session = Testing::openMigratedDatabase(folder_);
    // The seeded login isn't named here: it is stored in plain, so a lost key takes nothing from
    // it.
    const std::string missingKeyLine =
        "Configuration key file " + path_ + " is missing while encrypted values are stored for: "
        "file_storage_service_password, quorbal_monitoring_client_secret; they are treated as absent, and a new "
        "key is made when a credential is next saved;";

    // Fresh database: only the seeded login, in plain.
    const ConfigCipher fresh = openConfigCipher(session, path_);
    EXPECT_TRUE(fresh.hasPassphrase());
    const std::string firstKey = readFile(path_);
    ASSERT_EQ(firstKey.size(), kConfigKeyLength);
    // Encrypts with one cipher and decrypts with a second one opened later, which works only if
    // both got the same key from the file.
    EXPECT_EQ(openConfigCipher(session, path_).decryptValue(fresh.encryptValue("s3cret")), "s3cret")
        << "a present file is read";

    std::mutex mutex;
    ConfigMap config;
    saveConfiguration(*Poco::JSON::Parser()
                           .parse(R"({"quorbal_monitoring_client_secret":"pw-one","file_storage_service_password":)"
                                  R"("pw-two","device_port":"81"})")
                           .extract<Poco::JSON::Object::Ptr>(),
                      mutex, session, fresh, config);
    Testing::removeTree(path_);

    const ConfigCipher keyless = openConfigCipher(session, path_);
    EXPECT_FALSE(keyless.hasPassphrase());
    EXPECT_FALSE(Poco::File(path_).exists()) << "no silent replacement";
    EXPECT_EQ(Testing::logCount(missingKeyLine), 1u);
    const ConfigMap loaded = loadConfiguration(session, keyless);
    // The reader gets empty text, not the ciphertext that is still in the table.
    EXPECT_EQ(loaded.at("quorbal_monitoring_client_secret").convert<std::string>(), "");
    EXPECT_EQ(loaded.at("file_storage_service_password").convert<std::string>(), "");
    EXPECT_EQ(loaded.at("file_storage_service_login").convert<std::string>(), "sightra-agent");
    EXPECT_EQ(loaded.at("device_port").convert<std::string>(), "81");

    // A save without a credential needs no key; the next credential makes one.
    config = loaded;
    // The same keyless cipher goes into both saves, so the key file found after the second one was
    // made by that save and not by reopening the cipher.
    saveConfiguration(*Poco::JSON::Parser().parse(R"({"device_port":"82"})").extract<Poco::JSON::Object::Ptr>(),
                      mutex, session, keyless, config);
    EXPECT_FALSE(Poco::File(path_).exists());
    saveConfiguration(*Poco::JSON::Parser()
                           .parse(R"({"quorbal_monitoring_client_secret":"pw-three"})")
                           .extract<Poco::JSON::Object::Ptr>(),
                      mutex, session, keyless, config);
    ASSERT_TRUE(Poco::File(path_).exists());
    struct stat info {};
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_NE(readFile(path_), firstKey);

    // Later starts read the new key; the value encrypted with the lost one stays absent.
    const ConfigMap later = loadConfiguration(session, openConfigCipher(session, path_));
    EXPECT_EQ(later.at("quorbal_monitoring_client_secret").convert<std::string>(), "pw-three");
    EXPECT_EQ(later.at("file_storage_service_password").convert<std::string>(), "");
    // Still one: neither the saves nor the start with the new key wrote the line again.
    EXPECT_EQ(Testing::logCount(missingKeyLine), 1u);

    const std::string log = readFile(Testing::todayLogPath());
    for (const std::string& secret : std::vector<std::string>{"pw-one", "pw-two", "pw-three", firstKey, readFile(path_)})
        EXPECT_EQ(log.find(secret), std::string::npos) << "case: " << secret;
}

}  // namespace
}  // namespace quorbal::Engine::Test
