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

}  // namespace
}  // namespace quorbal::Engine::Test
