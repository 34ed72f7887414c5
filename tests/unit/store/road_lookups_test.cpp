/*
 * Counts the rows SQLite steps through in full table scans while the store functions handle one
 * result, one feedback and a few deliveries. Each test first fills the tables with thousands of
 * rows, then attaches a FullScanCount to the session, calls the functions in their working order
 * and requires fewer than 50 such steps for each statement text. The counter has to come after the
 * filling, whose INSERT ... SELECT statements read whole tables themselves. Counting steps instead
 * of time makes the result independent of the speed of the machine.
 */
#include <cstdint>
#include <map>
#include <string>

#include <Poco/Data/SQLite/Utility.h>
#include <Poco/Data/Session.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "migrated_database.h"
#include "prediction_statistics.h"
#include "recognition_records.h"
#include "temp_home.h"

namespace quorbal::Engine::Test {
namespace {

using namespace Poco::Data::Keywords;

// Rows of whole tables each statement stepped through (SQLite's own count), by statement text.
class FullScanCount {
public:
    // Asks SQLite to call finished() whenever a statement of this connection ends, with this
    // object as its context. A connection has one trace callback, so a second counter on the same
    // session would replace the first.
    explicit FullScanCount(Poco::Data::Session& session) : db_(Poco::Data::SQLite::Utility::dbHandle(session)) {
        sqlite3_trace_v2(db_, SQLITE_TRACE_PROFILE, &FullScanCount::finished, this);
    }
    // An empty event mask and a null callback end the tracing. SQLite holds a bare pointer to this
    // object, so this has to happen before it goes away and while the session is still open; as a
    // local of a test the counter is destroyed before the fixture.
    ~FullScanCount() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
    // The callback knows the address of one object. A copy would receive no counts, and its
    // destructor would end the tracing for the original.
    FullScanCount(const FullScanCount&) = delete;
    FullScanCount& operator=(const FullScanCount&) = delete;

    const std::map<std::string, std::int64_t>& bySql() const { return steps_; }

private:
    // Static because SQLite takes a plain function; the object comes back through the second
    // argument. For a profile event the third argument is the finished statement and the fourth
    // its running time, which is not used.
    static int finished(unsigned, void* self, void* statement, void*) {
        auto* stmt = static_cast<sqlite3_stmt*>(statement);
        // The SQL text still has its placeholders, so runs with different bound values add up
        // under one key. The final 1 resets SQLite's counter after reading, or a prepared
        // statement that runs again would have its earlier steps added twice.
        static_cast<FullScanCount*>(self)->steps_[sqlite3_sql(stmt)] +=
            sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1);
        return 0;
    }

    sqlite3* db_;
    std::map<std::string, std::int64_t> steps_;
};

class RoadLookupsTest : public ::testing::Test {
protected:
    void TearDown() override { Testing::removeTree(folder_); }

    // A backlog: recognitions waiting for delivery, three candidates each.
    void fillQueue(int recognitions) {
        // Row i is created (recognitions - i) seconds ago: of 3000 rows, 'queued-1' is 2999
        // seconds old and 'queued-3000' is from now, so the lowest number is the oldest. The two
        // bound values fill the two question marks in order.
        session_ << "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                    "INSERT INTO recognition_queue (created_at, updated_at, sid, method_of_selection, "
                    "position_relevance, product_code, product_category, product_name, product_weight, "
                    "response_time_ms) SELECT datetime('now', '-' || (? - i) || ' seconds'), datetime('now'), "
                    "'queued-' || i, 'recognition', 'top1', 1001, '', '', 0, 40 FROM n",
            use(recognitions), use(recognitions), now;
        // Joins each queue row with the ranks 1, 2 and 3, which makes 9000 values for 3000 rows.
        // It covers the whole queue, so a second call would give the earlier rows another three.
        session_ << "INSERT INTO recognition_values (created_at, updated_at, product_code, product_category, "
                    "product_name, product_rate, rid, top) SELECT q.created_at, q.created_at, '1001', '', '', 0.5, "
                    "q.id, t.top FROM recognition_queue q, (SELECT 1 AS top UNION ALL SELECT 2 UNION ALL SELECT 3) t",
            now;
    }

    std::string folder_ = Testing::makeScratchFolder("road-lookups");
    Poco::Data::Session session_ = Testing::openMigratedDatabase(folder_);
};

// A station a year in: statistics for many products and days, results handed out and not fed back,
// a backlog of recognitions. One get_result and one feedback must not read any of that whole.
TEST_F(RoadLookupsTest, AResultAndItsFeedbackReadNoWholeTable) {
    session_ << "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                "INSERT INTO prediction_daily (created_at, updated_at, date, product_id, weightings_count, "
                "top_1_count, top_2_count, top_3_count, top_4_count, top_5_count, processed_with_prediction_count, "
                "processed_without_prediction_count, processed_unknown_prediction_count) "
                "SELECT datetime('now', '-' || (i % 300) || ' days'), datetime('now'), "
                "date('now', '-' || (i % 300) || ' days'), 'product-' || (i % 400), 1, 1, 0, 0, 0, 0, 1, 0, 0 FROM n",
        now;
    // SELECT * copies by position, so this relies on the three statistics tables having the same
    // columns in the same order.
    for (const char* table : {"prediction_monthly", "prediction_yearly"})
        session_ << std::string("INSERT INTO ") + table + " SELECT * FROM prediction_daily WHERE id <= 5000", now;
    // The ages run from 0 to 4 minutes, below the ten minutes after which predictions are deleted.
    // The clean-up below thus has nothing to remove and must find that out without reading all
    // 3000.
    session_ << "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                "INSERT INTO predictions (created_at, updated_at, sid, response_time_ms, top1) "
                "SELECT datetime('now', '-' || (i % 5) || ' minutes'), datetime('now'), 'open-' || i, 40, '1001' FROM n",
        now;
    fillQueue(3000);

    // From here on each statement of the session is counted.
    FullScanCount scans(session_);
    // get_result
    deleteOldPredictions(session_);
    insertPrediction(session_, "till-sid", 35, {"1002", "1003"});
    // result_feedback
    const auto prediction = selectPredictionBySid(session_, "till-sid");
    ASSERT_EQ(prediction.tops.size(), 2u);
    const std::int64_t rid =
        insertRecognition(session_, "till-sid", "recognition", "top1", "1002", "fruit", "pear", 0.4, 35);
    insertRecognitionValue(session_, "1002", "fruit", "pear", 0.9, rid, 1);
    deletePredictionsBySid(session_, "till-sid");
    countRecognition(session_, "product-7", "top1", "with_prediction");
    EXPECT_TRUE(isRecognitionQueued(session_, "till-sid"));

    // Without this check the loop would also pass if the callback had recorded nothing.
    ASSERT_FALSE(scans.bySql().empty());
    // The allowance leaves room for small scans but lies far below the 3000 rows and more in the
    // filled tables. A failure prints the statement that read too much.
    for (const auto& [sql, steps] : scans.bySql()) EXPECT_LT(steps, 50) << sql;
}

// The delivery of a backlog, one recognition at a time, each statement under the store lock: none of
// them may read the whole queue or all candidates.
TEST_F(RoadLookupsTest, DeliveringFromABacklogReadsNoWholeTable) {
    fillQueue(3000);

    {
        // The block ends the counting before the totals below, where COUNT(*) may well read a
        // whole table.
        FullScanCount scans(session_);
        // Each round deletes the row it has read, which brings up the next one: queued-1,
        // queued-2, queued-3.
        for (int delivered = 0; delivered < 3; ++delivered) {
            const auto oldest = selectOldestRecognition(session_);
            ASSERT_TRUE(oldest.has_value());
            EXPECT_EQ(oldest->sid, "queued-" + std::to_string(delivered + 1));
            EXPECT_EQ(selectRecognitionValues(session_, oldest->id).size(), 3u);
            updateRecognitionImageUrl(session_, "https://storage.invalid/" + oldest->sid, oldest->id);
            deleteRecognition(session_, oldest->id);
        }
        ASSERT_FALSE(scans.bySql().empty());
        for (const auto& [sql, steps] : scans.bySql()) EXPECT_LT(steps, 50) << sql;
    }
    // Three of 3000 recognitions are gone, and 9 of the 9000 candidates with them, so each delete
    // took its own three and no others.
    EXPECT_EQ(selectQueueSummary(session_).depth, 2997);
    int candidates = 0;
    session_ << "SELECT COUNT(*) FROM recognition_values", into(candidates), now;
    EXPECT_EQ(candidates, 2997 * 3);
}

}  // namespace
}  // namespace quorbal::Engine::Test
