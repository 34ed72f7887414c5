#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <Poco/Data/DataException.h>
#include <Poco/Data/SQLite/Utility.h>
#include <Poco/Data/Session.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "group_commit.h"
#include "migrated_database.h"
#include "prediction_statistics.h"
#include "recognition_records.h"
#include "statement_cache.h"
#include "temp_home.h"

namespace quorbal::Engine::Test {
namespace {

class StatementCacheTest : public ::testing::Test {
protected:
    void TearDown() override { Testing::removeTree(folder_); }

    // Statements the session holds compiled now: how many there are of each text, and how often each
    // of them has run.
    struct Live {
        int copies = 0;
        int runs = 0;
    };
    std::map<std::string, Live> liveStatements() {
        std::map<std::string, Live> live;
        // Passing null asks SQLite for the connection's first statement, and null comes back after
        // the last one. Copies with the same text share one map entry, so their runs are summed.
        for (sqlite3_stmt* statement = sqlite3_next_stmt(db_, nullptr); statement != nullptr;
             statement = sqlite3_next_stmt(db_, statement)) {
            Live& entry = live[sqlite3_sql(statement)];
            ++entry.copies;
            // The final 0 reads the run counter without resetting it, so taking a snapshot does
            // not disturb later counts.
            entry.runs += sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_RUN, 0);
        }
        return live;
    }

    // One get_result's and one feedback's store work, each in a group commit as the routes do it.
    void roadRound(GroupCommit& writes, const std::string& sid) {
        writes.run([&](Poco::Data::Session& session) {
            deleteOldPredictions(session);
            insertPrediction(session, sid, 35, {"1002", "1003"});
        });
        writes.run([&](Poco::Data::Session& session) {
            // The prediction has to be read before deletePredictionsBySid removes it below. A
            // failed ASSERT leaves only this lambda, not the round.
            ASSERT_EQ(selectPredictionBySid(session, sid).tops.size(), 2u);
            const std::int64_t rid =
                insertRecognition(session, sid, "recognition", "top1", "1002", "fruit", "pear", 0.4, 35);
            insertRecognitionValue(session, "1002", "fruit", "pear", 0.9, rid, 1);
            deletePredictionsBySid(session, sid);
            countRecognition(session, "1002", "top1", "with_prediction");
        });
        EXPECT_TRUE(isRecognitionQueued(session_, sid));
    }

    std::string folder_ = Testing::makeScratchFolder("statement-cache");
    Poco::Data::Session session_ = Testing::openMigratedDatabase(folder_);
    sqlite3* db_ = Poco::Data::SQLite::Utility::dbHandle(session_);
    std::mutex store_mutex_;
    GroupCommit writes_{store_mutex_, session_};
};

TEST_F(StatementCacheTest, TheRoadCompilesEachStatementOnceAndFinalizesItWithTheCache) {
    auto cache = std::make_unique<StatementCache>(session_);
    for (const char* sid : {"s1", "s2", "s3"}) roadRound(writes_, sid);

    const auto live = liveStatements();
    for (const auto& [sql, entry] : live) EXPECT_EQ(entry.copies, 1) << sql;
    // Each of these ran in every round on the one compiled statement.
    const std::string everyRound[] = {
        "DELETE FROM predictions WHERE created_at", "INSERT INTO predictions", "SELECT response_time_ms",
        "INSERT INTO recognition_queue", "INSERT INTO recognition_values", "DELETE FROM predictions WHERE sid",
        "SELECT COALESCE(d.id", "DELETE FROM prediction_yearly", "SELECT EXISTS", "BEGIN", "COMMIT"};
    for (const std::string& prefix : everyRound) {
        int runs = 0;
        for (const auto& [sql, entry] : live)
            if (sql.rfind(prefix, 0) == 0) runs += entry.runs;
        // Two transactions a round; the queue's insert also counts the run of the trigger that keeps its totals.
        const bool twiceARound = prefix == "BEGIN" || prefix == "COMMIT" || prefix == "INSERT INTO recognition_queue";
        EXPECT_EQ(runs, twiceARound ? 6 : 3) << prefix;
    }

    cache.reset();
    EXPECT_EQ(sqlite3_next_stmt(db_, nullptr), nullptr);
    // Without a cache the same work still runs, compiling for one run and keeping nothing.
    roadRound(writes_, "s4");
    EXPECT_EQ(sqlite3_next_stmt(db_, nullptr), nullptr);
}

TEST_F(StatementCacheTest, AFailedRunThrowsTheLibrarysErrorAndLeavesTheStatementReusable) {
    StatementCache cache(session_);
    // No recognition 999: the value's reference to it is refused.
    EXPECT_THROW(insertRecognitionValue(session_, "1", "", "", 0.5, 999, 1), Poco::Data::DataException);
    const std::int64_t rid = insertRecognition(session_, "s", "recognition", "top1", "1", "", "", 0, 0);
    insertRecognitionValue(session_, "1", "", "", 0.5, rid, 1);
    insertRecognitionValue(session_, "2", "", "", 0.25, rid, 2);

    // Only the two accepted values are stored; the refused one left no row.
    ASSERT_EQ(selectRecognitionValues(session_, rid).size(), 2u);
    const auto live = liveStatements();
    const auto value = std::find_if(live.begin(), live.end(), [](const auto& entry) {
        return entry.first.rfind("INSERT INTO recognition_values", 0) == 0;
    });
    ASSERT_NE(value, live.end());
    EXPECT_EQ(value->second.copies, 1);
    // One refused run plus two stored ones, all on the single copy: the failure neither dropped
    // the statement nor caused a second compilation.
    EXPECT_EQ(value->second.runs, 3);
}

}  // namespace
}  // namespace quorbal::Engine::Test
