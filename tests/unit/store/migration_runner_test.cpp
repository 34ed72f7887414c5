/*
 * Checks that MigrationRunner applies scripts in the order they were added, records each by name
 * and time, and leaves no trace of one that fails. The tests look at the outcome through the
 * migrations table and SQLite's own table list. Failure is brought about in two ways: a script
 * that breaks halfway, and a database locked by a second session.
 */
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include "database.h"
#include "migration_runner.h"
#include "temp_home.h"

namespace quorbal::Engine::Test {
namespace {

using namespace Poco::Data::Keywords;

// Uses the layout expected in applied_at. With zero-padded fields from year down to second,
// comparing the texts is the same as comparing the times.
std::string utcNow() {
    const std::time_t seconds = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
    return text;
}

class MigrationRunnerTest : public ::testing::Test {
protected:
    void TearDown() override { Testing::removeTree(folder_); }

    std::vector<std::string> applied() {
        std::vector<std::string> names;
        session_ << "SELECT name FROM migrations ORDER BY id", into(names), now;
        return names;
    }
    bool tableExists(const std::string& name) {
        int count = 0;
        std::string bound = name;
        session_ << "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", use(bound), into(count),
            now;
        return count == 1;
    }

    std::string folder_ = Testing::makeScratchFolder("migrations");
    std::string path_ = folder_ + "/service.db";
    Poco::Data::Session session_ = openDatabase(path_);
};

TEST_F(MigrationRunnerTest, AppliesEachMigrationOnceInOrderWithItsUtcTime) {
    // The names sort the other way round, first_second before second_first, so the result shows
    // that the order of adding decides. The first parameter holds a quote and a semicolon, which
    // must not be taken for the end of a text or a statement.
    const auto addAll = [](MigrationRunner& runner) {
        runner.add("second_first", "CREATE TABLE a (x TEXT)");
        runner.add("first_second", "CREATE TABLE b (x TEXT); INSERT INTO b VALUES (?); INSERT INTO b VALUES (?)",
                   {"it's; here", "two"});
    };
    // A zone far from UTC, so local time cannot pass for UTC.
    const char* zone = std::getenv("TZ");
    // Copied, because the pointer from getenv may no longer be valid once setenv has changed the
    // variable.
    const std::string previousZone = zone ? zone : "";
    // POSIX reverses the sign, so XYZ-9 is nine hours ahead of UTC; a local time would fall well
    // outside the range checked below.
    setenv("TZ", "XYZ-9", 1);
    tzset();
    const std::string before = utcNow();
    {
        MigrationRunner runner(session_);
        addAll(runner);
        runner.run();
    }
    const std::string after = utcNow();
    // The pointer tells a variable that was unset from one that was set but empty, so either state
    // is restored.
    zone ? setenv("TZ", previousZone.c_str(), 1) : unsetenv("TZ");
    tzset();

    EXPECT_EQ(applied(), (std::vector<std::string>{"second_first", "first_second"}));
    std::vector<std::string> values;
    session_ << "SELECT x FROM b ORDER BY rowid", into(values), now;
    EXPECT_EQ(values, (std::vector<std::string>{"it's; here", "two"})) << "parameters are stored exactly";

    std::string appliedAt;
    session_ << "SELECT applied_at FROM migrations WHERE name = 'second_first'", into(appliedAt), now;
    EXPECT_TRUE(before <= appliedAt && appliedAt <= after) << before << " <= " << appliedAt << " <= " << after;

    // A second run executes nothing: the scripts would fail if they ran again.
    MigrationRunner again(session_);
    addAll(again);
    // Asked before run(), so the answer comes from what the first runner recorded, not from work
    // done by this one.
    EXPECT_TRUE(again.isApplied("first_second"));
    EXPECT_FALSE(again.isApplied("never_added"));
    again.run();
    EXPECT_EQ(applied().size(), 2u);
}

TEST_F(MigrationRunnerTest, AFailedMigrationLeavesNothingBehind) {
    MigrationRunner runner(session_);
    runner.add("good", "CREATE TABLE kept (x TEXT)");
    // The first two statements succeed and the third fails on a table that doesn't exist, so both
    // the new table and its row have to be rolled back.
    runner.add("bad", "CREATE TABLE half (x TEXT); INSERT INTO half VALUES ('1'); INSERT INTO missing VALUES (1)");
    runner.add("after", "CREATE TABLE later (x TEXT)");
    EXPECT_THROW(runner.run(), Poco::Exception);

    EXPECT_EQ(applied(), std::vector<std::string>{"good"});
    EXPECT_TRUE(tableExists("kept"));
    EXPECT_FALSE(tableExists("half"));
    EXPECT_FALSE(tableExists("later"));
    // A transaction left open would draw later statements on this session into the failed
    // migration.
    EXPECT_FALSE(session_.isTransaction());
}

TEST_F(MigrationRunnerTest, ALockedDatabaseFailsWithoutAPartialMigration) {
    Poco::Data::Session holder = openDatabase(path_);
    holder << "BEGIN EXCLUSIVE", now;

    // Waits at most about one second for the lock, so the failure comes soon.
    Poco::Data::Session waiting = openDatabase(path_, 1);
    EXPECT_THROW(
        {
            MigrationRunner runner(waiting);
            runner.add("one", "CREATE TABLE one (x TEXT)");
            runner.run();
        },
        Poco::Exception);
    holder << "ROLLBACK", now;

    EXPECT_FALSE(tableExists("one"));
    // Even the runner's own table is absent, so the lock stopped it before anything was stored.
    EXPECT_FALSE(tableExists("migrations"));
}

}  // namespace
}  // namespace quorbal::Engine::Test
