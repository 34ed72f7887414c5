#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <Poco/Data/SQLite/Utility.h>
#include <Poco/Data/Session.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent_migrations.h"
#include "database.h"
#include "database_salvage.h"
#include "migrated_database.h"
#include "migration_runner.h"
#include "recognition_records.h"
#include "set_aside_files.h"
#include "store_opening.h"
#include "temp_home.h"

namespace quorbal::Engine::Test {
namespace {

using namespace Poco::Data::Keywords;
using Condition = DatabaseCheck::Condition;

constexpr int kRecognitions = 300;
constexpr std::size_t kPage = 4096;

class DatabaseSalvageTest : public ::testing::Test {
protected:
    void TearDown() override { Testing::removeTree(folder_); }

    // The agent's database with queued recognitions of two candidates each; closed, so all of it is
    // in the main file.
    void fillDatabase() {
        Poco::Data::Session session = Testing::openMigratedDatabase(folder_);
        session << "UPDATE configurations SET value = '10.1.2.3' WHERE key = 'device_ip'", now;
        session << "BEGIN", now;
        for (int i = 0; i < kRecognitions; ++i) {
            const std::int64_t rid = insertRecognition(session, "sid-" + std::to_string(i), "recognition", "top1",
                                                       std::to_string(1000 + i), "", "", 0.5, 40);
            insertRecognitionValue(session, "1", "", "", 0.9, rid, 1);
            insertRecognitionValue(session, "2", "", "", 0.1, rid, 2);
        }
        session << "COMMIT", now;
        session << "SELECT COUNT(*) FROM configurations", into(settings_), now;
    }

    // A leaf page of the table, from SQLite's page statistics; 0 when the library keeps none.
    std::int64_t leafPageOf(const std::string& table, int which) {
        Poco::Data::Session session = openDatabase(path_);
        std::vector<std::int64_t> pages;
        try {
            session << "SELECT pageno FROM dbstat WHERE name = ? AND pagetype = 'leaf' ORDER BY pageno", bind(table),
                into(pages), now;
        } catch (const std::exception&) {
            return 0;
        }
        return which < static_cast<int>(pages.size()) ? pages[which] : 0;
    }

    void overwritePage(std::int64_t page) {
        std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>((page - 1) * kPage));
        const std::string garbage(kPage, '\xA5');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }

    // Salvages the damaged file into a new migrated database beside it.
    SalvageReport salvage(const std::vector<std::string>& tables = kSalvagedTables) {
        const std::string fresh = folder_ + "/fresh";
        std::filesystem::create_directories(fresh);
        target_ = std::make_unique<Poco::Data::Session>(Testing::openMigratedDatabase(fresh));
        return salvageRows(path_, Poco::Data::SQLite::Utility::dbHandle(*target_), tables);
    }

    std::string folder_ = Testing::makeScratchFolder("salvage");
    std::string path_ = folder_ + "/service.db";
    int settings_ = 0;
    std::unique_ptr<Poco::Data::Session> target_;
};

TEST_F(DatabaseSalvageTest, TheCheckTellsDamageFromAHealthyOrMissingFile) {
    EXPECT_EQ(checkDatabase(path_).condition, Condition::Absent);
    fillDatabase();
    EXPECT_EQ(checkDatabase(path_).condition, Condition::Healthy);
    const auto size = std::filesystem::file_size(path_);

    struct Case {
        const char* name;
        std::function<void()> damage;
        const char* reason;
    };
    const std::string saved = Testing::readFile(path_);
    const std::vector<Case> cases = {
        {"garbage", [&] { Testing::writeFile(path_, std::string(8192, 'x')); }, "file is not a database"},
        {"cut to half", [&] { std::filesystem::resize_file(path_, size / 2); }, ""},
        {"a page overwritten", [&] { overwritePage(static_cast<std::int64_t>(size / kPage / 2)); }, ""},
    };
    for (const auto& c : cases) {
        Testing::writeFile(path_, saved);
        c.damage();
        const DatabaseCheck check = checkDatabase(path_);
        EXPECT_EQ(check.condition, Condition::Damaged) << c.name << ": " << check.reason;
        EXPECT_NE(check.reason.find(c.reason), std::string::npos) << c.name << ": " << check.reason;
    }
}

TEST_F(DatabaseSalvageTest, ADamagedLeafCostsOnlyItsOwnRowsAndTheirCandidates) {
    fillDatabase();
    const std::int64_t page = leafPageOf("recognition_queue", 2);
    if (page == 0) GTEST_SKIP() << "this SQLite keeps no page statistics";
    overwritePage(page);
    ASSERT_EQ(checkDatabase(path_).condition, Condition::Damaged);

    const SalvageReport report = salvage();
    const TableSalvage queue = report.of("recognition_queue");
    EXPECT_EQ(report.of("configurations").copied, settings_);
    EXPECT_LT(queue.copied, kRecognitions);
    // One leaf of a table of 300 short rows holds a few dozen of them.
    EXPECT_GT(queue.copied, kRecognitions - 100);
    // Every candidate of a salvaged recognition comes along; those of a lost one are refused.
    EXPECT_EQ(report.of("recognition_values").copied, 2 * queue.copied);

    Poco::Data::Session& target = *target_;
    std::string cameraAddress;
    target << "SELECT value FROM configurations WHERE key = 'device_ip'", into(cameraAddress), now;
    EXPECT_EQ(cameraAddress, "10.1.2.3");
    int orphans = -1;
    target << "SELECT COUNT(*) FROM recognition_values WHERE rid NOT IN (SELECT id FROM recognition_queue)",
        into(orphans), now;
    EXPECT_EQ(orphans, 0);
    // The rows after the damaged page are there, and new ids follow the highest one salvaged.
    EXPECT_TRUE(isRecognitionQueued(target, "sid-" + std::to_string(kRecognitions - 1)));
    const std::int64_t next = insertRecognition(target, "new", "recognition", "top1", "1", "", "", 0, 1);
    EXPECT_EQ(next, kRecognitions + 1);
}

// Where SQL reaches nothing (the table's root, the schema), the rows are read off the table's pages.
TEST_F(DatabaseSalvageTest, RowsUnderADamagedRootOrSchemaAreReadOffTheirPages) {
    fillDatabase();
    std::int64_t queueRoot = 0;
    {
        Poco::Data::Session session = openDatabase(path_);
        session << "SELECT rootpage FROM sqlite_master WHERE name = 'recognition_queue'", into(queueRoot), now;
    }
    const std::string saved = Testing::readFile(path_);
    const struct {
        const char* name;
        std::int64_t page;
    } cases[] = {{"the queue's root", queueRoot}, {"the schema's first page", 1}};
    for (const auto& c : cases) {
        Testing::writeFile(path_, saved);
        overwritePage(c.page);
        Testing::removeTree(folder_ + "/fresh");
        const SalvageReport report = salvage();
        EXPECT_EQ(report.of("recognition_queue").copied, kRecognitions) << c.name;
        EXPECT_EQ(report.of("recognition_values").copied, 2 * kRecognitions) << c.name;
        EXPECT_EQ(report.of("configurations").copied, settings_) << c.name;
        std::string cameraAddress;
        *target_ << "SELECT value FROM configurations WHERE key = 'device_ip'", into(cameraAddress), now;
        EXPECT_EQ(cameraAddress, "10.1.2.3") << c.name;
        std::vector<std::string> sids;
        *target_ << "SELECT sid FROM recognition_queue WHERE id IN (1, 300) ORDER BY id", into(sids), now;
        EXPECT_EQ(sids, (std::vector<std::string>{"sid-0", "sid-299"})) << c.name;
        target_.reset();
    }
}

TEST_F(DatabaseSalvageTest, SetAsideKeepsTheThreeNewestPrivateWithTheirLogs) {
    const auto start = std::chrono::system_clock::now();
    std::vector<std::string> asides;
    for (int i = 0; i < 5; ++i) {
        Testing::writeFile(path_, "damaged " + std::to_string(i));
        Testing::writeFile(path_ + "-wal", "log " + std::to_string(i));
        Testing::writeFile(path_ + "-shm", "shared");
        asides.push_back(setAsideDatabase(path_, start + std::chrono::hours(i)));
        EXPECT_FALSE(std::filesystem::exists(path_));
        EXPECT_FALSE(std::filesystem::exists(path_ + "-wal"));
        EXPECT_FALSE(std::filesystem::exists(path_ + "-shm"));
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(std::filesystem::exists(asides[i]), i >= 2) << asides[i];
        EXPECT_EQ(std::filesystem::exists(asides[i] + "-wal"), i >= 2) << asides[i];
    }
    EXPECT_EQ(Testing::readFile(asides[4]), "damaged 4");
    EXPECT_EQ(Testing::readFile(asides[4] + "-wal"), "log 4");
    struct stat info {};
    ASSERT_EQ(stat(asides[4].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The same second twice keeps both.
    Testing::writeFile(path_, "again");
    EXPECT_NE(setAsideDatabase(path_, start + std::chrono::hours(4)), asides[4]);
    EXPECT_EQ(Testing::readFile(asides[4]), "damaged 4");
}

void migrate(Poco::Data::Session& session, bool) {
    MigrationRunner runner(session);
    addAgentMigrations(runner, "/images/", "127.0.0.1");
    runner.run();
}

TEST_F(DatabaseSalvageTest, TheStoreOpensRebuiltAndSaysWhatWasSalvaged) {
    fillDatabase();
    overwritePage(static_cast<std::int64_t>(std::filesystem::file_size(path_) / kPage / 2));
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1798588800));
    OpenedStore store = openAgentStore(path_, migrate, when);
    ASSERT_TRUE(store.recovered);
    EXPECT_FALSE(store.recordingOff);
    const std::regex text("database recovered at 2026-12-30T00:00:00Z: ([0-9]+) of ([0-9?]+) recognitions, ([0-9]+) "
                          "settings salvaged");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(*store.recovered, parts, text)) << *store.recovered;
    int queued = 0;
    store.session << "SELECT COUNT(*) FROM recognition_queue", into(queued), now;
    EXPECT_EQ(std::to_string(queued), parts[1].str());
    EXPECT_TRUE(std::filesystem::exists(path_ + ".damaged-20261230T000000Z"));
    EXPECT_FALSE(std::filesystem::exists(path_ + ".salvage"));
    store.session.close();
    EXPECT_EQ(checkDatabase(path_).condition, Condition::Healthy);

    // A damage the running agent saw is acted on at the next start even though the check passes.
    ASSERT_TRUE(markDamage(path_));
    OpenedStore again = openAgentStore(path_, migrate, when + std::chrono::seconds(1));
    ASSERT_TRUE(again.recovered);
    EXPECT_NE(again.recovered->find(parts[1].str() + " of " + parts[1].str() + " recognitions"), std::string::npos)
        << *again.recovered;
    EXPECT_FALSE(std::filesystem::exists(damageMarkPath(path_)));
    EXPECT_TRUE(std::filesystem::exists(path_ + ".damaged-20261230T000001Z"));
}

}  // namespace
}  // namespace quorbal::Engine::Test
