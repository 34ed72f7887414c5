#include <filesystem>
#include <string>

#include <Poco/Data/Session.h>
#include <gtest/gtest.h>

#include "database.h"
#include "temp_home.h"

namespace quorbal::Engine::Test {
namespace {

using namespace Poco::Data::Keywords;

class DatabaseTest : public ::testing::Test {
protected:
    void TearDown() override { Testing::removeTree(folder_); }

    std::string folder_ = Testing::makeScratchFolder("database");
    std::string path_ = folder_ + "/service.db";
};

TEST_F(DatabaseTest, SessionWritesAheadAndSyncsEveryCommit) {
    Poco::Data::Session session = openDatabase(path_);
    std::string mode;
    // -1 is not a value these settings report, so a query that filled nothing in would fail the
    // test.
    int synchronous = -1;
    int foreignKeys = -1;
    session << "PRAGMA journal_mode", into(mode), now;
    session << "PRAGMA synchronous", into(synchronous), now;
    session << "PRAGMA foreign_keys", into(foreignKeys), now;
    EXPECT_EQ(mode, "wal");
    EXPECT_EQ(synchronous, 2);  // FULL
    EXPECT_EQ(foreignKeys, 1);
}

TEST_F(DatabaseTest, AnOpenReadDoesNotBlockACommit) {
    Poco::Data::Session reader = openDatabase(path_);
    reader << "CREATE TABLE rows (x TEXT)", now;
    reader << "INSERT INTO rows VALUES ('first')", now;
    // A plain BEGIN takes no snapshot yet; SQLite does that at the first read, so the count below
    // has to come before the writer's insert.
    reader << "BEGIN", now;
    int seen = 0;
    reader << "SELECT COUNT(*) FROM rows", into(seen), now;  // holds its read snapshot from here on

    // A one-second busy timeout: with a rollback journal the commit would wait for the reader and fail.
    Poco::Data::Session writer = openDatabase(path_, 1);
    EXPECT_NO_THROW((writer << "INSERT INTO rows VALUES ('second')", now));

    // The row is committed by now, yet the reader counts 1 until its own COMMIT ends the snapshot;
    // then it counts 2.
    int stillSeen = 0;
    reader << "SELECT COUNT(*) FROM rows", into(stillSeen), now;
    reader << "COMMIT", now;
    int afterwards = 0;
    reader << "SELECT COUNT(*) FROM rows", into(afterwards), now;
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(stillSeen, 1);
    EXPECT_EQ(afterwards, 2);
}

// Files SQLite made for itself in the temporary folder that this process holds open (they are
// removed from the folder at once, so only the open descriptors show them).
int openTemporaryFiles() {
    int found = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code unreadable;
        const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
        if (target.find("etilqs_") != std::string::npos) ++found;
    }
    return found;
}

TEST_F(DatabaseTest, AWriteOfManyPagesInItsSavepointStaysOffTheTemporaryFolder) {
#ifndef __linux__
    GTEST_SKIP() << "open descriptors are read from /proc";
#else
    Poco::Data::Session session = openDatabase(path_);
    session << "CREATE TABLE rows (x BLOB)", now;
    // 40 rows of 3000 bytes: about 40 pages, well past the 64 KiB SQLite keeps in memory by default.
    session << "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
               "INSERT INTO rows SELECT zeroblob(3000) FROM n",
        now;
    session << "BEGIN", now;
    session << "SAVEPOINT grouped_write", now;
    session << "UPDATE rows SET x = randomblob(3000)", now;
    EXPECT_EQ(openTemporaryFiles(), 0);
    // The pages kept in memory still take the savepoint back.
    session << "ROLLBACK TO grouped_write", now;
    session << "RELEASE grouped_write", now;
    session << "COMMIT", now;
    int zeroed = 0;
    session << "SELECT COUNT(*) FROM rows WHERE x = zeroblob(3000)", into(zeroed), now;
    EXPECT_EQ(zeroed, 40);
#endif
}

}  // namespace
}  // namespace quorbal::Engine::Test
