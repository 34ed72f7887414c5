/*
 * Stores the ranked ids of a prediction under its sid, and queues recognitions with their
 * candidate values, then checks what is read back, in which order, and what a delete takes along.
 * Tests write through the insert functions, or with raw SQL where they need a chosen created_at.
 * The id returned by insertRecognition links the two queue tables: values carry it as rid, and the
 * later select, update and delete calls name the row by it. Each test begins with empty tables in
 * its own database.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "migrated_database.h"
#include "recognition_records.h"
#include "temp_home.h"

namespace quorbal::Engine::Test {
namespace {

using Testing::queryRows;

class RecognitionRecordsTest : public ::testing::Test {
protected:
    void TearDown() override { Testing::removeTree(folder_); }

    // Used where a test must set created_at itself, since the insert functions called here take no
    // time.
    void exec(const std::string& sql) { session_ << sql, Poco::Data::Keywords::now; }
    std::vector<std::string> rows(const std::string& sql) { return queryRows(session_, sql); }

    // Initialised before session_, which opens its database in this folder.
    std::string folder_ = Testing::makeScratchFolder("recognition-records");
    Poco::Data::Session session_ = Testing::openMigratedDatabase(folder_);
};

TEST_F(RecognitionRecordsTest, PredictionKeepsTheFirstFiveIdsAndEmptyTextForMissingOnes) {
    // Seven ids go in and five are stored; f and g are dropped without an error.
    insertPrediction(session_, "s7", 120, {"a", "b", "c", "d", "e", "f", "g"});
    insertPrediction(session_, "s2", 30, {"a", "b"});
    // Unused places hold empty text, which shows as the three bars at the end of "s2|30|a|b|||".
    EXPECT_EQ(rows("SELECT sid, response_time_ms, top1, top2, top3, top4, top5 FROM predictions ORDER BY id"),
              (std::vector<std::string>{"s7|120|a|b|c|d|e", "s2|30|a|b|||"}));

    const auto seven = selectPredictionBySid(session_, "s7");
    EXPECT_EQ(seven.response_time_ms, 120);
    EXPECT_EQ(seven.tops, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    // On reading, the empty places are left out again, so the list has two entries, not five.
    const auto two = selectPredictionBySid(session_, "s2");
    EXPECT_EQ(two.tops, (std::vector<std::string>{"a", "b"}));
    // An unknown sid gives a summary with time 0 and no ids instead of an exception, so a caller
    // tells a missing prediction by its empty list.
    const auto none = selectPredictionBySid(session_, "nope");
    EXPECT_EQ(none.response_time_ms, 0);
    EXPECT_TRUE(none.tops.empty());
}

TEST_F(RecognitionRecordsTest, RepeatedSidReadsTheNewestRowAndDeletesAll) {
    // Three rows share the sid. Two of them also share the latest second, and there the higher id
    // decides: 60 wins over 50. The columns top2 to top5 are not set, and the summary then lists
    // top1 alone.
    exec("INSERT INTO predictions (created_at, updated_at, sid, response_time_ms, top1) VALUES "
         "('2026-01-01 10:00:05', '2026-01-01 10:00:05', 's', 50, 'new'), "
         "('2026-01-01 10:00:00', '2026-01-01 10:00:00', 's', 40, 'old'), "
         "('2026-01-01 10:00:05', '2026-01-01 10:00:05', 's', 60, 'newest'), "
         "('2026-01-01 10:00:00', '2026-01-01 10:00:00', 'other', 1, 'x')");
    const auto summary = selectPredictionBySid(session_, "s");
    EXPECT_EQ(summary.response_time_ms, 60);
    EXPECT_EQ(summary.tops, std::vector<std::string>{"newest"});
    // Deleting works on the sid, not on the one row that was read, so the two older rows go as
    // well and "other" stays.
    deletePredictionsBySid(session_, "s");
    EXPECT_EQ(rows("SELECT sid FROM predictions"), std::vector<std::string>{"other"});
}

TEST_F(RecognitionRecordsTest, OldPredictionsGoAfterTenMinutes) {
    // The ages lie one minute to either side of the limit. updated_at is the present in both rows,
    // so a purge that looked at it would wrongly keep 'old'.
    exec("INSERT INTO predictions (created_at, updated_at, sid, response_time_ms) VALUES "
         "(datetime('now', '-11 minutes'), datetime('now'), 'old', 1), "
         "(datetime('now', '-9 minutes'), datetime('now'), 'recent', 1)");
    deleteOldPredictions(session_);
    EXPECT_EQ(rows("SELECT sid FROM predictions"), std::vector<std::string>{"recent"});
}

TEST_F(RecognitionRecordsTest, QueueRowsComeOldestFirstWithTheirRankedValues) {
    // An empty queue is a normal state and gives an empty optional, so callers must test it before
    // using the row.
    EXPECT_FALSE(selectOldestRecognition(session_).has_value());
    const auto first = insertRecognition(session_, "s1", "recognition", "top2", "42", "fruit", "Apple", 1.5, 300);
    const auto second = insertRecognition(session_, "s2", "manual", "top_unknown", "abc", "", "", 0, 0);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, first);
    // The candidate ranked second is inserted first, so the order checked further down can come
    // only from sorting by top, not from the ids.
    insertRecognitionValue(session_, "7", "c", "n", 0.25, first, 2);
    insertRecognitionValue(session_, "x1", "", "", 0.75, first, 1);
    // Same second: the row inserted first comes first; an older created_at wins over the id.
    exec("UPDATE recognition_queue SET created_at = '2020-01-01 00:00:00' WHERE id = " + std::to_string(second));
    auto oldest = selectOldestRecognition(session_);
    ASSERT_TRUE(oldest.has_value());
    EXPECT_EQ(oldest->id, second);
    EXPECT_EQ(oldest->created_at, "2020-01-01 00:00:00");
    // The length of "YYYY-MM-DD HH:MM:SS". The exact time is set during the insert and cannot be
    // known here, so only its form is checked.
    EXPECT_EQ(oldest->updated_at.size(), 19u) << oldest->updated_at;
    EXPECT_EQ(oldest->product_code, 0) << "a non-numeric code reads as 0";
    EXPECT_TRUE(oldest->image_url.empty());
    deleteRecognition(session_, second);

    // With the 2020 row deleted the first recognition is next, and its fields have to equal the
    // arguments passed to insertRecognition.
    oldest = selectOldestRecognition(session_);
    ASSERT_TRUE(oldest.has_value());
    EXPECT_EQ(oldest->sid, "s1");
    EXPECT_EQ(oldest->method_of_selection, "recognition");
    EXPECT_EQ(oldest->position_relevance, "top2");
    EXPECT_EQ(oldest->product_code, 42);
    EXPECT_EQ(oldest->product_category, "fruit");
    EXPECT_EQ(oldest->product_name, "Apple");
    EXPECT_DOUBLE_EQ(oldest->product_weight, 1.5);
    EXPECT_EQ(oldest->response_time_ms, 300);

    // Only values whose rid is the given id are read, sorted by rank. The code "x1" is not numeric
    // and reads as 0, while "7" becomes the number 7.
    const auto values = selectRecognitionValues(session_, first);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].top, 1);
    EXPECT_EQ(values[0].product_code, 0);
    EXPECT_DOUBLE_EQ(values[0].product_rate, 0.75);
    EXPECT_EQ(values[1].top, 2);
    EXPECT_EQ(values[1].product_code, 7);
    EXPECT_EQ(values[1].product_category, "c");
    EXPECT_EQ(values[1].product_name, "n");
    EXPECT_EQ(values[1].rid, first);
    EXPECT_EQ(values[1].created_at.size(), 19u) << values[1].created_at;

    // The row had been queued without a URL; the update finds it by id, and as the only row left
    // it is also the oldest.
    updateRecognitionImageUrl(session_, "https://store/x.jpg", first);
    EXPECT_EQ(selectOldestRecognition(session_)->image_url, "https://store/x.jpg");
}

TEST_F(RecognitionRecordsTest, DeletingARecognitionTakesItsValuesAlong) {
    const auto kept = insertRecognition(session_, "k", "m", "p", "1", "", "", 0, 0);
    const auto gone = insertRecognition(session_, "g", "m", "p", "2", "", "", 0, 0);
    // Each product code is used once, so the codes left in the table tell whose values survived: 1
    // belongs to kept, 2 and 3 to gone.
    insertRecognitionValue(session_, "1", "", "", 0, kept, 1);
    insertRecognitionValue(session_, "2", "", "", 0, gone, 1);
    insertRecognitionValue(session_, "3", "", "", 0, gone, 2);
    deleteRecognition(session_, gone);
    EXPECT_EQ(rows("SELECT sid FROM recognition_queue"), std::vector<std::string>{"k"});
    EXPECT_EQ(rows("SELECT product_code FROM recognition_values"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace quorbal::Engine::Test
