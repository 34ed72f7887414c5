/*
 * Checks the pruning of daily log files, which are recognized by the date in their names. One test
 * calls pruneLogFiles directly with a fixed day and a table of keep settings; the other builds
 * LogRetention objects, which prune without being asked and read the setting through a callback.
 * The fixture gives each test a scratch folder and removes it in TearDown.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/LocalDateTime.h>
#include <Poco/Timespan.h>
#include <gtest/gtest.h>

#include "log_reader.h"
#include "log_retention.h"
#include "temp_home.h"
#include "wait_until.h"

namespace quorbal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sorted, because a directory iterator gives no fixed order.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string dailyName(const Poco::DateTime& day, int daysBack) {
    return "sightra_" + Poco::DateTimeFormatter::format(day - Poco::Timespan(daysBack, 0, 0, 0, 0), "%Y-%m-%d") + ".log";
}

class LogRetentionTest : public ::testing::Test {
protected:
    void TearDown() override { Testing::removeTree(folder_); }

    std::string folder_ = Testing::makeScratchFolder("log-retention");
};

// Today counts as the first kept day, so a setting of 90 reaches back 89 days and the file 90 days
// back goes. Zero and negative settings remove nothing. The 15:30 shows that whole days count: 89
// days before it is later than the start of the oldest kept day, yet that file stays.
TEST_F(LogRetentionTest, KeepsTheLastDaysAndNeverToday) {
    const Poco::DateTime today(2026, 3, 1, 15, 30);  // the day after a February of 28 days
    const struct {
        const char* name;
        std::int64_t keepDays;
        std::vector<std::string> removed;
    } cases[] = {
        {"ninety days", 90, {"sightra_2025-12-01.log", "sightra_2025-11-30.log", "sightra_2024-02-29.log"}},
        {"one day keeps only today", 1,
         {"sightra_2026-02-28.log", "sightra_2025-12-02.log", "sightra_2025-12-01.log", "sightra_2025-11-30.log",
          "sightra_2024-02-29.log"}},
        {"none kept means all kept", 0, {}},
        {"negative means all kept", -5, {}},
    };
    // The last four do not have the exact name form with a real date, so even a setting of one day
    // leaves them.
    const std::vector<std::string> files = {
        "sightra_2026-03-01.log",  // today
        "sightra_2026-03-02.log",  // a clock set back: later than today
        "sightra_2026-02-28.log",  // yesterday
        "sightra_2025-12-02.log",  // 89 days back: the oldest of ninety
        "sightra_2025-12-01.log",  // 90 days back
        "sightra_2025-11-30.log",
        "sightra_2024-02-29.log",
        "sightra_2025-02-30.log",  // no such day
        "sightra_2025-1-01.log",
        "other_2020-01-01.log",
        "sightra_2020-01-01.log.gz",
    };
    for (const auto& row : cases) {
        // Starts each case from the full set, as the previous one may have deleted files.
        for (const auto& entry : fs::directory_iterator(folder_)) fs::remove(entry.path());
        for (const auto& name : files) Testing::writeFile(folder_ + "/" + name, "line\n");
        std::vector<std::string> expected;
        for (const auto& name : files)
            if (std::find(row.removed.begin(), row.removed.end(), name) == row.removed.end()) expected.push_back(name);
        std::sort(expected.begin(), expected.end());

        EXPECT_EQ(pruneLogFiles(folder_, row.keepDays, today), row.removed.size()) << "case: " << row.name;
        EXPECT_EQ(namesIn(folder_), expected) << "case: " << row.name;
    }
}

TEST_F(LogRetentionTest, PrunesAtOnceWithTheSettingOfTheMoment) {
    // Only the local date is used: with three days kept, the file two days back stays and the one
    // three days back goes.
    const Poco::LocalDateTime now;
    const Poco::DateTime today(now.year(), now.month(), now.day());
    const std::string kept = dailyName(today, 2);
    const std::string old = dailyName(today, 3);
    Testing::writeFile(folder_ + "/" + kept, "kept\n");
    Testing::writeFile(folder_ + "/" + old, "old\n");
    {
        // No call asks for pruning; the first round runs by itself once the object exists.
        LogRetention retention(folder_, [] { return std::int64_t{3}; });
        EXPECT_TRUE(Testing::waitUntil([&] { return !fs::exists(folder_ + "/" + old); }, 10s));
    }
    EXPECT_TRUE(fs::exists(folder_ + "/" + kept));

    // A setting that cannot be read skips the round and says so.
    Testing::writeFile(folder_ + "/" + old, "old\n");
    {
        LogRetention retention(folder_, []() -> std::int64_t { throw std::runtime_error("no such setting"); });
        // Waits for the log line first: only after the round was skipped does the file's survival
        // prove anything.
        EXPECT_TRUE(Testing::waitUntil([] { return Testing::logContains("Log retention skipped: no such setting;"); },
                                       10s));
    }
    EXPECT_TRUE(fs::exists(folder_ + "/" + old));
}

}  // namespace
}  // namespace quorbal
