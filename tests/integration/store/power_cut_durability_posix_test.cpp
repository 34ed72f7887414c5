/*
 * Checks that files, folders, removals and moves made by the agent are still in place after a
 * simulated power cut. A test works on a PowerCutMount: it lets the agent's code act there, calls
 * cut() and then looks at what the mount still holds. Syncs made by a test only prepare its
 * starting state or complete the steps under test, so the remaining durability has to come from
 * the called functions. Without such a mount the tests are skipped.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "config_key.h"
#include "data_folders.h"
#include "platform.h"
#include "power_cut_mount.h"
#include "session_image_path.h"
#include "temp_home.h"

using namespace quorbal;
using namespace quorbal::Testing;

namespace {

class PowerCutDurability : public testing::Test {
protected:
    void SetUp() override {
        const std::string why = PowerCutMount::unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
    }
};

struct DurableCase {
    // Shown by SCOPED_TRACE, so a failure inside either step names its case.
    const char* name;
    // The agent's steps on the mount; what the check needs to know of them.
    std::function<std::string(const std::string& root)> write;
    // Receives the string that write returned, which carries over anything that cannot be known
    // beforehand, such as a newly made key.
    std::function<void(const std::string& root, const std::string& written)> check;  // after the power went
};

const std::string kBytes = "bytes that must stay";

// Makes the content of the file durable; the callers sync the folder themselves, because the
// file's entry in its folder is a separate thing to lose.
void writeDurable(const std::string& path) {
    std::string error;
    EXPECT_EQ(Platform::writeDurably(path, kBytes.data(), kBytes.size(), error), Platform::DurableWrite::Done) << error;
}

const DurableCase kCases[] = {
    {"a new folder chain holds what is synced in it",
     [](const std::string& root) {
         EXPECT_TRUE(Platform::makeDirectories(root + "/a/b/c", 0755));
         writeDurable(root + "/a/b/c/f");
         // Only the innermost folder is synced here. The entries of a, b and c in their parents
         // must already be durable through makeDirectories, or the file would be lost along with
         // its path.
         EXPECT_TRUE(Platform::syncFolder(root + "/a/b/c"));
         return std::string();
     },
     [](const std::string& root, const std::string&) { EXPECT_EQ(readFile(root + "/a/b/c/f"), kBytes); }},
    {"one new folder level holds what is synced in it",
     [](const std::string& root) {
         Platform::makeDirectories(root + "/images", 0700);
         writeDurable(root + "/images/p.jpg");
         EXPECT_TRUE(Platform::syncFolder(root + "/images"));
         return std::string();
     },
     [](const std::string& root, const std::string&) { EXPECT_EQ(readFile(root + "/images/p.jpg"), kBytes); }},
    {"the database file made before its first open",
     [](const std::string& root) {
         EXPECT_TRUE(Platform::makePrivateFile(root + "/service.db"));
         return std::string();
     },
     [](const std::string& root, const std::string&) {
         // Nothing synced the root after the call, so the new entry must have been made durable by
         // makePrivateFile itself.
         EXPECT_EQ(listFolder(root), std::vector<std::string>{"service.db"});
     }},
    {"the configuration key",
     [](const std::string& root) { return Engine::Test::loadOrCreateConfigKey(root + "/config.key"); },
     [](const std::string& root, const std::string& key) {
         // The returned key is compared with the file after the cut: a key used but lost could not
         // be read again at the next start. The exact listing also rules out a leftover helper
         // file.
         EXPECT_EQ(key.size(), 32u);
         EXPECT_EQ(readFile(root + "/config.key"), key);
         EXPECT_EQ(listFolder(root), std::vector<std::string>{"config.key"});
     }},
    {"a delivered picture's removal",
     [](const std::string& root) {
         writeDurable(root + "/sent.jpg");
         // The picture must be durable before its removal; otherwise its absence after the cut
         // would prove nothing.
         EXPECT_TRUE(Platform::syncFolder(root));
         Engine::removeSessionPicture(root, "sent");
         return std::string();
     },
     [](const std::string& root, const std::string&) { EXPECT_TRUE(listFolder(root).empty()); }},
    {"a refused recognition's picture moved aside",
     [](const std::string& root) {
         writeDurable(root + "/refused.jpg");
         EXPECT_TRUE(Platform::syncFolder(root));
         // The rejected folder does not exist yet, so its own entry, the picture's new entry and
         // the loss of the old one must all survive.
         Engine::moveSessionPicture(root, root + "/rejected", "refused");
         return std::string();
     },
     [](const std::string& root, const std::string&) {
         EXPECT_EQ(listFolder(root), std::vector<std::string>{"rejected"});
         EXPECT_EQ(readFile(root + "/rejected/refused.jpg"), kBytes);
     }},
};

}  // namespace

// What the agent writes outside its database is in place after a power cut once the call returned.
TEST_F(PowerCutDurability, WhatTheAgentMadeSurvivesACut) {
    for (const auto& durableCase : kCases) {
        SCOPED_TRACE(durableCase.name);
        // A fresh mount for each case, so the exact folder listings see that case's files alone.
        PowerCutMount mount;
        const std::string written = durableCase.write(mount.path());
        mount.cut();
        durableCase.check(mount.path(), written);
    }
}

// A failed sync is told apart from a failed write, with the reason, and never passes for a success.
TEST_F(PowerCutDurability, AFailedSyncFailsTheDurableWrite) {
    PowerCutMount mount;
    // The mount echoes a command it accepted; without this check the test could go on with no
    // failure armed.
    ASSERT_EQ(mount.command("fail-sync 1"), "fail-sync 1");
    std::string error;
    EXPECT_EQ(Platform::writeDurably(mount.path() + "/f", kBytes.data(), kBytes.size(), error),
              Platform::DurableWrite::NotSynced);
    EXPECT_EQ(error, "fsync: Input/output error");
}

// An export in the temporary folder (it holds credentials) stays removed through a power cut.
TEST_F(PowerCutDurability, TheTemporaryFolderStaysEmptiedThroughACut) {
    PowerCutMount mount;
    const char* previous = std::getenv("XDG_DATA_HOME");
    // Copied into a string because the pointer from getenv may no longer be valid after setenv.
    const std::optional<std::string> kept = previous ? std::optional<std::string>(previous) : std::nullopt;
    // Moves the agent's data folder onto the mount, so it must be set before getTemporaryFolder is
    // asked.
    setenv("XDG_DATA_HOME", mount.path().c_str(), 1);
    const std::string folder = getTemporaryFolder();
    // The folders and the export are durable before the agent empties them.
    for (const std::string level : {"", "/QUORBAL", "/QUORBAL/SightraAgent", "/QUORBAL/SightraAgent/tmp"})
        ASSERT_TRUE(Platform::syncFolder(mount.path() + level)) << level;
    writeDurable(folder + "export.json");
    ASSERT_TRUE(Platform::syncFolder(folder));
    // The return value counts what was removed: the one export.
    EXPECT_EQ(emptyTemporaryFolder(), 1u);
    mount.cut();
    // Emptying removes the content but keeps the folder itself.
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(listFolder(folder).empty());
    // An unset variable is not the same as an empty one, so it is unset again if it was unset
    // before.
    if (kept) {
        setenv("XDG_DATA_HOME", kept->c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
}
