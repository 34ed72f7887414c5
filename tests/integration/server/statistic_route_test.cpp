/*
 * Checks the get_statistic call of a running server by comparing whole reply texts. The fixture
 * inserts daily rows straight into prediction_daily, the tests post JSON to the route, and
 * counters() and summary() build the text a correct answer must have. Since the texts are compared
 * character by character, the order of the JSON keys counts as much as the values. The last test
 * overwrites a page of the database file, so the rows must leave the write-ahead log first and the
 * test's own stream must be closed before the request.
 */
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "camera_server_fixture.h"
#include "set_aside_files.h"

namespace quorbal::Testing {
namespace {

class StatisticRoute : public CameraServerFixture {
protected:
    void SetUp() override {
        CameraServerFixture::SetUp();
        // An SQL expression that SQLite evaluates at the insert, so R falls on the local day of
        // the run and checks that the default range still includes today.
        const std::string today = "date('now', 'localtime')";
        // P gets two days so that a sum (2 + 3 = 5 weightings, 1 + 0 = 1 top1) can be told from
        // either single row.
        addDaily("'2025-11-01'", "P", 2, 1);
        addDaily("'2025-11-02'", "P", 3, 0);
        addDaily("'2025-11-02'", "Q", 5, 5);
        addDaily(today, "R", 1, 0);
        addDaily("'2099-01-01'", "S", 7, 0);  // after today: outside the default range
    }
    // The date is spliced in as SQL, so a literal must bring its own quotes while an expression
    // goes in bare; the product gets its quotes here.
    void addDaily(const std::string& date, const std::string& product, int weightings, int top1) {
        exec("INSERT INTO prediction_daily (created_at, updated_at, date, product_id, weightings_count, top_1_count, "
             "top_2_count, top_3_count, top_4_count, top_5_count, processed_with_prediction_count, "
             "processed_without_prediction_count, processed_unknown_prediction_count) VALUES (" + date + ", " + date +
             ", " + date + ", '" + product + "', " + std::to_string(weightings) + ", " + std::to_string(top1) +
             ", 0, 0, 0, 1, 2, 3, 4)");
    }
};

// Every stored row holds top5 1, with 2, without 3, unknown 4 besides its own weightings and top1.
std::string counters(int weightings, int top1, int rows = 1) {
    // Scales a per-row constant to the rows summed: with rows = 2, position5Count is 1 * 2 = 2 and
    // processedUnknownPredictionCount 4 * 2 = 8. The weightings and top1 are not scaled, so the
    // caller passes them already summed.
    const auto n = [rows](int perRow) { return std::to_string(perRow * rows); };
    return R"("position1Count":)" + std::to_string(top1) +
           R"(,"position2Count":0,"position3Count":0,"position4Count":0,"position5Count":)" + n(1) +
           R"(,"processedUnknownPredictionCount":)" + n(4) + R"(,"processedWithPredictionCount":)" + n(2) +
           R"(,"processedWithoutPredictionCount":)" + n(3) + R"(,"weightingsCount":)" + std::to_string(weightings);
}

// A summary adds a product's days into one undated entry: P over its two days is summary("P", 5,
// 1, 2).
std::string summary(const std::string& product, int weightings, int top1, int rows = 1) {
    return R"({"code":")" + product + R"(","name":"","predictionDataList":[{)" + counters(weightings, top1, rows) +
           "}]}";
}

TEST_F(StatisticRoute, AnswersPerProductOrSummedWithItsDefaults) {
    // The paged case skips P by offset 1 and stops after Q, with the limit sent as text and the
    // offset as a number. Dates are day-month-year and the start is inclusive: from 02-11-25, P's
    // row of 1 November drops out and 3 weightings remain. A numeric productCode comes back as the
    // text "77".
    const struct {
        const char* name;
        std::string body;
        std::string expected;
    } cases[] = {
        {"summary from the start to today", R"({"requestType":"DAYS"})",
         R"({"code":0,"data":[)" + summary("P", 5, 1, 2) + "," + summary("Q", 5, 5) + "," + summary("R", 1, 0) + "]}"},
        {"summary paged", R"({"requestType":"DAYS","limit":"1","offset":1})",
         R"({"code":0,"data":[)" + summary("Q", 5, 5) + "]}"},
        {"one product over dates", R"({"requestType":"DAYS","productCode":"P","startDate":"02-11-25","endDate":"30-11-25"})",
         R"({"code":0,"data":[{"code":"P","name":"","predictionDataList":[{"date":"02-11-25",)" + counters(3, 0) +
             "}]}]}"},
        {"product without rows", R"({"requestType":"MONTHS","productCode":77})",
         R"({"code":0,"data":[{"code":"77","name":"","predictionDataList":[]}]})"},
        {"empty summary", R"({"requestType":"YEARS"})", R"({"code":0,"data":[]})"},
        {"no request type", "{}", R"({"code":-6200,"data":null})"},
        {"request type not a text", R"({"requestType":{}})", R"({"code":-6200,"data":null})"},
        // Dates in another form would be cut by position into another range.
        {"start date in ISO form", R"({"requestType":"DAYS","startDate":"2026-12-30"})", R"({"code":-6200,"data":null})"},
        {"end date a word", R"({"requestType":"DAYS","endDate":"yesterday"})", R"({"code":-6200,"data":null})"},
        {"end date without its year", R"({"requestType":"DAYS","productCode":"P","endDate":"30-11"})",
         R"({"code":-6200,"data":null})"},
        {"month thirteen", R"({"requestType":"MONTHS","startDate":"01-13-25"})", R"({"code":-6200,"data":null})"},
        {"the zero start is a date", R"({"requestType":"YEARS","startDate":"00-00-00","endDate":"31-12-99"})",
         R"({"code":0,"data":[]})"},
    };
    for (const auto& row : cases) {
        const auto reply = call("POST", "/api/agent/get_statistic", row.body);
        // Refused input such as month thirteen also arrives with HTTP 200; the code in the body,
        // -6200 instead of 0, tells it apart.
        EXPECT_EQ(reply.status, 200) << "case: " << row.name;
        EXPECT_EQ(reply.body, row.expected) << "case: " << row.name;
    }
}

TEST_F(StatisticRoute, UnreadableOptionsAndUnknownTypesFailTheRequest) {
    // Unlike the -6200 answers, these end in an HTTP error with an empty body. The GET row sends a
    // body that is good for POST, so its 404 comes from the method alone.
    const struct {
        const char* method;
        const char* body;
        int status;
    } cases[] = {
        {"POST", R"({"requestType":"DAYS","limit":"many"})", 500},
        {"POST", R"({"requestType":"DAYS","startDate":[1]})", 500},
        {"POST", R"({"requestType":"WEEKS"})", 500},
        {"POST", "[]", 500},
        {"GET", R"({"requestType":"DAYS"})", 404},
    };
    for (const auto& row : cases) {
        const auto reply = call(row.method, "/api/agent/get_statistic", row.body);
        EXPECT_EQ(reply.status, row.status) << "case: " << row.body;
        EXPECT_EQ(reply.body, "") << "case: " << row.body;
    }
}

// A year of statistics must not hold a recording up: the query reads beside the writer, so it is
// answered while the store lock is held (were it taken, this call could not return).
TEST_F(StatisticRoute, IsAnsweredWhileTheStoreLockIsHeld) {
    // Held by the test to the end of the scope, so it covers the request from sending to reply.
    std::lock_guard<std::mutex> held(server_->storeMutex());
    const auto reply = call("POST", "/api/agent/get_statistic", R"({"requestType":"DAYS","productCode":"Q"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"code":0,"data":[{"code":"Q","name":"","predictionDataList":[{"date":"02-11-25",)" +
                              counters(5, 5) + "}]}]}");
}

// A read that finds the file damaged is reported as the writer's failures are: the owner is told and the
// next start sets the file aside.
TEST_F(StatisticRoute, ADamagedTableFoundByAReadIsReportedAsDamage) {
    // Atomic because the callback may run on a server thread while the test reads the flag on its
    // own.
    std::atomic<bool> told{false};
    server_->onStoreDamaged([&told] { told = true; });
    std::int64_t page = 0;
    {
        std::lock_guard<std::mutex> lock(server_->storeMutex());
        // The rows into the file itself, where the reader looks for them.
        server_->session() << "PRAGMA wal_checkpoint(TRUNCATE)", Poco::Data::Keywords::now;
        // SQLite records here the page where the table's b-tree starts; a full read of the table
        // has to pass through it.
        server_->session() << "SELECT rootpage FROM sqlite_master WHERE name = 'prediction_daily'",
            Poco::Data::Keywords::into(page), Poco::Data::Keywords::now;
    }
    // The page stays 0 if the table was not found, and the offset below would then be negative.
    ASSERT_GT(page, 0);
    {
        // Must equal the page size of the database, or the garbage would land across page borders.
        constexpr std::size_t kPage = 4096;
        // Opening for both reading and writing keeps the existing content, where writing alone
        // would truncate the file. The end of this block closes the stream, so the garbage is
        // flushed before the request reads.
        std::fstream file(getDatabasePath(), std::ios::in | std::ios::out | std::ios::binary);
        // Pages are numbered from 1: page 5, for example, starts at byte (5 - 1) * 4096 = 16384.
        file.seekp(static_cast<std::streamoff>((page - 1) * static_cast<std::int64_t>(kPage)));
        const std::string garbage(kPage, '\xA5');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    const auto reply = call("POST", "/api/agent/get_statistic", R"({"requestType":"DAYS"})");
    EXPECT_EQ(reply.status, 500);
    // There is no wait here: the callback must have run by the time the reply is in.
    EXPECT_TRUE(told);
    EXPECT_TRUE(std::filesystem::exists(Engine::Test::damageMarkPath(getDatabasePath())));
}

}  // namespace
}  // namespace quorbal::Testing
