#include <cctype>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config_key.h"
#include "log_reader.h"
#include "temp_home.h"

namespace quorbal::Engine::Test {
namespace {

using Testing::makeScratchFolder;
using Testing::readFile;
using Testing::writeFile;

class ConfigKeyTest : public ::testing::Test {
protected:
    void TearDown() override { Testing::removeTree(folder_); }

    std::string folder_ = makeScratchFolder("config-key");
    std::string path_ = folder_ + "/config.key";
};

TEST_F(ConfigKeyTest, CreatesAPrivateRandomKeyOnceAndReadsItLater) {
    const std::string key = loadOrCreateConfigKey(path_);
    ASSERT_EQ(key.size(), kConfigKeyLength);
    for (char c : key) EXPECT_TRUE(std::isprint(static_cast<unsigned char>(c))) << key;
    EXPECT_EQ(readFile(path_), key);

    struct stat info {};
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_EQ(loadOrCreateConfigKey(path_), key);
    EXPECT_EQ(readFile(Testing::todayLogPath()).find(key), std::string::npos) << "the key must never be logged";

    Testing::removeTree(path_);
    EXPECT_NE(loadOrCreateConfigKey(path_), key) << "a new key is random";
}

TEST_F(ConfigKeyTest, ReadsAnExistingFileAndRejectsABrokenOne) {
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
        EXPECT_EQ(readFile(path_), row.content) << "case: " << row.name << ": the file is never replaced";
    }
}

}  // namespace
}  // namespace quorbal::Engine::Test
