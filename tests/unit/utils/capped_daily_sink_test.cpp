/*
 * Drives a CappedDailySink through a real spdlog logger and reads the day's file back to see which
 * lines have left the memory buffer. The sink takes its time from the fixture's now_, so a test
 * ages a line by moving that value instead of sleeping. The tests cover the flush by age, the
 * immediate write for warnings and above, and the daily cap.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>

#include "capped_daily_sink.h"
#include "log_reader.h"
#include "temp_home.h"

namespace {

using quorbal::CappedDailySink;
namespace testing_support = quorbal::Testing;

// A sink of its own in a scratch folder, on a clock the test moves.
class CappedDailySinkTest : public ::testing::Test {
protected:
    // "%+" is spdlog's standard line layout; the formatter is set here to use local time and to
    // end lines with CR LF.
    void SetUp() override {
        logger_->set_formatter(
            std::make_unique<spdlog::pattern_formatter>("%+", spdlog::pattern_time_type::local, "\r\n"));
    }
    // The logger and the fixture share ownership of the sink. Both must let go before the folder
    // is removed, or the sink would outlive its file.
    void TearDown() override {
        logger_.reset();
        sink_.reset();
        testing_support::removeTree(folder_);
    }

    std::string content() const { return testing_support::readFile(testing_support::todayLogPath(folder_)); }
    // Looks at the file alone, so a line still held in the buffer counts as absent.
    bool onDisk(const std::string& text) const { return content().find(text) != std::string::npos; }

    // Members are initialised in the order declared: the sink needs the folder and reads now_
    // through its clock, and the logger needs the sink.
    std::string folder_ = testing_support::makeScratchFolder("capped-sink");
    CappedDailySink::Clock::time_point now_ = CappedDailySink::Clock::now();
    std::shared_ptr<CappedDailySink> sink_ =
        std::make_shared<CappedDailySink>(folder_ + "/sightra.log", 0, [this] { return now_; });
    std::shared_ptr<spdlog::logger> logger_ = std::make_shared<spdlog::logger>("capped_sink_test", sink_);
};

TEST_F(CappedDailySinkTest, ALineBelowWarningWaitsInMemoryUntilItIsTheFlushAgeOld) {
    logger_->info("first info line;");
    EXPECT_FALSE(onDisk("first info line;")) << "one write per line is what the buffer saves";

    now_ += CappedDailySink::kFlushAge / 2;
    logger_->info("second info line;");
    // The two steps leave the first line one millisecond short of the flush age, and the second
    // line only about half as old.
    now_ += CappedDailySink::kFlushAge / 2 - std::chrono::milliseconds(1);
    sink_->flushIfDue();
    EXPECT_FALSE(onDisk("first info line;")) << "not yet due";

    now_ += std::chrono::milliseconds(1);
    sink_->flushIfDue();
    EXPECT_TRUE(onDisk("first info line;"));
    EXPECT_TRUE(onDisk("second info line;")) << "the younger line goes out with the oldest";

    // The age counts from the first line after a flush, not from the last flush.
    now_ += CappedDailySink::kFlushAge * 10;
    logger_->info("third info line;");
    // Ten flush ages went by with nothing waiting. If the age ran from the last flush, this call
    // would already write the line.
    sink_->flushIfDue();
    EXPECT_FALSE(onDisk("third info line;"));
    now_ += CappedDailySink::kFlushAge;
    sink_->flushIfDue();
    EXPECT_TRUE(onDisk("third info line;"));
}

TEST_F(CappedDailySinkTest, AWarningOrAnErrorGoesOutAtOnceWithEveryLineBeforeIt) {
    struct Row {
        const char* name;
        spdlog::level::level_enum level;
    };
    const Row rows[] = {
        {"warning", spdlog::level::warn},
        {"error", spdlog::level::err},
        {"critical", spdlog::level::critical},
    };
    for (const auto& row : rows) {
        // The level's name is part of both texts, so a line written for an earlier row cannot
        // satisfy this row's checks.
        const std::string before = std::string("before the ") + row.name + ";";
        const std::string urgent = std::string("the ") + row.name + " itself;";
        logger_->info(before);
        EXPECT_FALSE(onDisk(before)) << "case: " << row.name;
        // No flush is called here: the level alone must push out this line and the info line
        // waiting before it.
        logger_->log(row.level, urgent);
        EXPECT_TRUE(onDisk(before)) << "case: " << row.name;
        EXPECT_TRUE(onDisk(urgent)) << "case: " << row.name;
    }
    const std::string text = content();
    EXPECT_LT(text.find("before the warning;"), text.find("the warning itself;")) << "the file keeps the order";
    EXPECT_NE(text.find("[capped_sink_test] [warning] the warning itself;"), std::string::npos) << text;
}

TEST_F(CappedDailySinkTest, TheCapHoldsForBufferedLinesAndItsOwnLineGoesOutAtOnce) {
    logger_->info("before the cap;");
    // Brings the first line to disk, so that the file size read next includes it and the cap
    // leaves 16 KiB of room.
    sink_->flush();
    const auto path = testing_support::todayLogPath(folder_);
    const auto cap = static_cast<std::int64_t>(std::filesystem::file_size(path)) + 16 * 1024;
    sink_->setCap(cap);
    const std::string padding(200, 'p');
    // Each flood line is longer than 200 bytes, so fewer than 82 fit into 16,384 bytes. The bound
    // of 1000 only keeps the loop from running forever if the cap's line does not appear.
    int lines = 0;
    while (!onDisk("Today's log reached its cap of ") && lines < 1000) logger_->info("flood line {} {};", lines++, padding);
    EXPECT_LT(lines, 1000) << "the cap's line is written as soon as the cap is reached, without a flush";
    for (int i = 0; i < 200; ++i) logger_->info("after the cap {};", i);
    sink_->flush();
    EXPECT_LE(static_cast<std::int64_t>(std::filesystem::file_size(path)), cap + 200) << "the cap and its own line";
    EXPECT_FALSE(onDisk("after the cap 0;"));
    // The notice must stand in the file once, although 200 more lines arrived after the cap was
    // reached.
    EXPECT_EQ(testing_support::logCount("Today's log reached its cap of " + std::to_string(cap) +
                                            " bytes: further lines of the day are counted, not written;",
                                        folder_),
              1u);
}

}  // namespace
