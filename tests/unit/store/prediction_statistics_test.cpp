/*
 * Counts recognitions per product in daily, monthly and yearly tables and checks how those
 * counters are created, purged and queried. Rows arrive in two ways: countRecognition works on the
 * periods of the current date, while addRow writes a chosen date and age straight into one table.
 * Results are read back with plain SQL or through the two select functions and flattened into
 * strings, so that one comparison covers a whole row. GoogleTest builds a new fixture for each
 * test, so each starts on its own freshly migrated database.
 */
#include <string>
#include <vector>

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include "migrated_database.h"
#include "prediction_statistics.h"
#include "temp_home.h"

namespace quorbal::Engine::Test {
namespace {

using Testing::queryRows;
using Utils::Models::StatisticCounters;

// This order is shared by three places: text() prints it, counterRows selects it, and the value
// list in addRow supplies weightings and top1 first and then seven zeros. A column moved here
// alone would put the numbers under the wrong counter.
constexpr const char* kCounters =
    "weightings_count, top_1_count, top_2_count, top_3_count, top_4_count, top_5_count, "
    "processed_with_prediction_count, processed_without_prediction_count, processed_unknown_prediction_count";

// Gives the nine counters as one line in the order of kCounters: three weightings and nothing else
// read "3 0 0 0 0 0 0 0 0".
std::string text(const StatisticCounters& c) {
    std::string out;
    // The space goes in front of each number except the first, when out is still empty, so the
    // text has no blank at either end.
    for (int value : {c.weightings_count, c.top_1_count, c.top_2_count, c.top_3_count, c.top_4_count, c.top_5_count,
                      c.processed_with_prediction_count, c.processed_without_prediction_count,
                      c.processed_unknown_prediction_count})
        out += (out.empty() ? "" : " ") + std::to_string(value);
    return out;
}

class PredictionStatisticsTest : public ::testing::Test {
protected:
    void TearDown() override { Testing::removeTree(folder_); }

    // The closing now makes Poco execute the statement at once, so rows are in place before the
    // next line of a test reads them.
    void exec(const std::string& sql) { session_ << sql, Poco::Data::Keywords::now; }
    std::vector<std::string> rows(const std::string& sql) { return queryRows(session_, sql); }
    // For queries that must give a row: at(0) throws std::out_of_range on an empty result, which
    // fails the test instead of reading past the end.
    std::string scalar(const std::string& sql) { return rows(sql).at(0); }
    // One counter row: created_at and date are SQL expressions; weightings and top1 as given, the rest 0.
    void addRow(const std::string& table, const std::string& createdAt, const std::string& date,
                const std::string& product, int weightings, int top1 = 0) {
        // createdAt and date are pasted in unquoted so that a call such as date('now', '-1 day')
        // is evaluated by SQLite; a fixed date therefore has to bring its own single quotes. The
        // product is plain text and gets its quotes here.
        exec("INSERT INTO " + table + " (created_at, updated_at, date, product_id, " + kCounters + ") VALUES (" +
             createdAt + ", " + createdAt + ", " + date + ", '" + product + "', " + std::to_string(weightings) +
             ", " + std::to_string(top1) + ", 0, 0, 0, 0, 0, 0, 0)");
    }
    // quote() renders a text date with single quotes around it, so the comparison would also
    // notice a date stored as null or as a number. Ordering by id gives the rows in the order of
    // their insertion.
    std::vector<std::string> counterRows(const std::string& table) {
        return rows(std::string("SELECT quote(date), product_id, ") + kCounters + " FROM " + table + " ORDER BY id");
    }

    // Has to stay above session_: members are initialised in the order of declaration, and the
    // database is opened inside this folder.
    std::string folder_ = Testing::makeScratchFolder("prediction-statistics");
    Poco::Data::Session session_ = Testing::openMigratedDatabase(folder_);
};

// P is counted twice and ends in one row: weightings 2, top_2 1 from "top2", with_prediction 1 and
// unknown 1. "top_unknown" raises none of the five top counters. Q gets its own row with top_5 and
// without_prediction at 1.
TEST_F(PredictionStatisticsTest, FeedbacksCreateThenIncrementTheRowsOfTheCurrentPeriods) {
    countRecognition(session_, "P", "top2", "with_prediction");
    countRecognition(session_, "P", "top_unknown", "unknown");
    countRecognition(session_, "Q", "top5", "without_prediction");
    // Month and year rows are dated with the first day of their period: 15 November 2025 would be
    // 2025-11-15, 2025-11-01 and 2025-01-01 in the three tables.
    const struct {
        const char* table;
        const char* format;
    } periods[] = {{"prediction_daily", "%Y-%m-%d"}, {"prediction_monthly", "%Y-%m-01"},
                   {"prediction_yearly", "%Y-01-01"}};
    for (const auto& period : periods) {
        // SQLite's 'now' is UTC, so the expected period is that of the UTC day, not of the local
        // one. The date is quoted to match what counterRows returns.
        const std::string date = scalar(std::string("SELECT quote(strftime('") + period.format + "', 'now'))");
        EXPECT_EQ(counterRows(period.table), (std::vector<std::string>{date + "|P|2|0|1|0|0|0|1|0|1",
                                                                        date + "|Q|1|0|0|0|0|1|0|1|0"}))
            << "case: " << period.table;
    }
}

TEST_F(PredictionStatisticsTest, ANewDayStartsADailyRowWhileTheMonthGoesOn) {
    addRow("prediction_daily", "datetime('now', '-1 day')", "date('now', '-1 day')", "P", 4);
    addRow("prediction_monthly", "datetime('now')", "strftime('%Y-%m-01', 'now')", "P", 4);
    // Yesterday's daily row does not count for today, so its id is reported as 0, the value for no
    // row. The monthly row is the first in a fresh table and so has id 1.
    const auto before = findStatisticIds(session_, "P");
    EXPECT_EQ(before.daily, 0);
    EXPECT_EQ(before.monthly, 1);
    EXPECT_EQ(before.yearly, 0);
    EXPECT_EQ(findStatisticIds(session_, "other").monthly, 0);

    countRecognition(session_, "P", "top1", "with_prediction");
    // The missing daily and yearly rows are inserted with a count of 1, while the monthly row
    // found above goes from 4 to 5 and yesterday's row keeps its 4.
    EXPECT_EQ(rows("SELECT weightings_count, top_1_count FROM prediction_daily ORDER BY id"),
              (std::vector<std::string>{"4|0", "1|1"}));
    EXPECT_EQ(rows("SELECT weightings_count, top_1_count FROM prediction_monthly"), std::vector<std::string>{"5|1"});
    EXPECT_EQ(rows("SELECT weightings_count FROM prediction_yearly"), std::vector<std::string>{"1"});
}

TEST_F(PredictionStatisticsTest, PurgeKeepsTwelveMonthsOfDaysAndMonthsAndSixtyOfYears) {
    // The ages lie one month to either side of each limit, 11 and 13 around 12, 59 and 61 around
    // 60, so the outcome does not hang on the length of a month or on the hour of the run.
    const struct {
        const char* table;
        const char* age;
        bool kept;
    } rowsByAge[] = {
        {"prediction_daily", "-13 months", false},   {"prediction_daily", "-11 months", true},
        {"prediction_monthly", "-13 months", false}, {"prediction_monthly", "-11 months", true},
        {"prediction_yearly", "-61 months", false},  {"prediction_yearly", "-59 months", true},
    };
    // All rows share one old date, so what is kept can depend on created_at alone. The age also
    // serves as the product id, by which the loop after the purge finds its row again.
    for (const auto& row : rowsByAge)
        addRow(row.table, std::string("datetime('now', '") + row.age + "')", "'2020-01-01'", row.age, 1);
    purgeStatistics(session_);
    for (const auto& row : rowsByAge) {
        const auto left = rows(std::string("SELECT 1 FROM ") + row.table + " WHERE product_id = '" + row.age + "'");
        EXPECT_EQ(left.size(), row.kept ? 1u : 0u) << "case: " << row.table << " " << row.age;
    }
}

TEST_F(PredictionStatisticsTest, ProductQueryTakesTheDateRangeInCreationOrder) {
    // The daily rows of 31 October and 1 December sit just outside November, and the row of
    // "other" sits inside it, so a range off by a day or a lost product filter would show in the
    // first case.
    addRow("prediction_daily", "'2025-10-31 09:00:00'", "'2025-10-31'", "P", 1);
    addRow("prediction_daily", "'2025-11-01 08:00:00'", "'2025-11-30'", "P", 3);
    addRow("prediction_daily", "'2025-11-01 09:00:00'", "'2025-11-01'", "P", 2);
    addRow("prediction_daily", "'2025-12-01 09:00:00'", "'2025-12-01'", "P", 4);
    addRow("prediction_daily", "'2025-11-15 09:00:00'", "'2025-11-15'", "other", 9);
    addRow("prediction_monthly", "'2025-02-01 09:00:00'", "'2025-02-01'", "P", 5);
    addRow("prediction_monthly", "'2025-03-01 09:00:00'", "'2025-03-01'", "P", 6, 2);
    addRow("prediction_monthly", "'2025-04-01 09:00:00'", "'2025-04-01'", "P", 7);

    // Bounds are written day-month-year and both belong to the range: 01-11-25 to 30-11-25 returns
    // the 1st and the 30th. 00-00-00 works as a start before all dates. For MONTHS, 15-03-25 on
    // both ends still finds the row dated 2025-03-01, but not February or April.
    const struct {
        const char* name;
        const char* type;
        const char* from;
        const char* to;
        // A limit of -1 takes all rows. Limit 1 with offset 1 skips the row of the 30th and
        // returns the one of the 1st.
        int limit, offset;
        std::vector<std::string> expected;  // date: counters
    } cases[] = {
        {"november by days", "DAYS", "01-11-25", "30-11-25", -1, 0,
         {"30-11-25: 3 0 0 0 0 0 0 0 0", "01-11-25: 2 0 0 0 0 0 0 0 0"}},  // the 30th was created first
        {"paged", "DAYS", "01-11-25", "30-11-25", 1, 1, {"01-11-25: 2 0 0 0 0 0 0 0 0"}},
        {"open start", "DAYS", "00-00-00", "31-10-25", -1, 0, {"31-10-25: 1 0 0 0 0 0 0 0 0"}},
        {"day parts ignored for months", "MONTHS", "15-03-25", "15-03-25", -1, 0, {"01-03-25: 6 2 0 0 0 0 0 0 0"}},
        {"nothing in range", "DAYS", "01-01-26", "31-01-26", -1, 0, {}},
    };
    for (const auto& row : cases) {
        std::vector<std::string> got;
        for (const auto& found :
             selectProductStatistics(session_, "P", row.type, row.from, row.to, row.limit, row.offset))
            got.push_back(found.date + ": " + text(found.counters));
        EXPECT_EQ(got, row.expected) << "case: " << row.name;
    }
}

TEST_F(PredictionStatisticsTest, SummarySumsEachProductOverTheYearsAndPages) {
    // The 2023 row lies outside the queried range and carries 100, so a leak would show as 103.
    // Inside the range the sums are 1 + 2 = 3 weightings and 1 + 0 = 1 for top_1.
    for (const std::string product : {"A", "B", "C", "D", "E"}) {
        addRow("prediction_yearly", "'2023-01-01 00:00:00'", "'2023-01-01'", product, 100);
        addRow("prediction_yearly", "'2024-01-01 00:00:00'", "'2024-01-01'", product, 1, 1);
        addRow("prediction_yearly", "'2025-01-01 00:00:00'", "'2025-01-01'", product, 2);
    }
    // Paging counts products after the summing, not yearly rows: limit 2 with offset 2 gives C and
    // D. An offset of 5 lies behind the last of the five products and gives an empty list, not an
    // error.
    const struct {
        const char* name;
        int limit, offset;
        std::vector<std::string> expected;
    } cases[] = {
        {"all", -1, 0,
         {"A: 3 1 0 0 0 0 0 0 0", "B: 3 1 0 0 0 0 0 0 0", "C: 3 1 0 0 0 0 0 0 0", "D: 3 1 0 0 0 0 0 0 0",
          "E: 3 1 0 0 0 0 0 0 0"}},
        {"third and fourth", 2, 2, {"C: 3 1 0 0 0 0 0 0 0", "D: 3 1 0 0 0 0 0 0 0"}},
        {"past the end", 2, 5, {}},
    };
    for (const auto& row : cases) {
        std::vector<std::string> got;
        for (const auto& found : selectStatisticsSummary(session_, "YEARS", "01-01-24", "31-12-25", row.limit, row.offset))
            got.push_back(found.product_id + ": " + text(found.counters));
        EXPECT_EQ(got, row.expected) << "case: " << row.name;
    }
}

TEST_F(PredictionStatisticsTest, AnUnknownRequestTypeFailsTheQuery) {
    // A type without a table has to surface as an exception; an empty list would look like a range
    // without statistics.
    EXPECT_THROW(selectStatisticsSummary(session_, "WEEKS", "00-00-00", "31-12-25", -1, 0), Poco::Exception);
    EXPECT_THROW(selectProductStatistics(session_, "P", "", "00-00-00", "31-12-25", -1, 0), Poco::Exception);
}

}  // namespace
}  // namespace quorbal::Engine::Test
