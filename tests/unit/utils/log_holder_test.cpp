/*
 * Exercises the process-wide LogHolder through its logger and checks what reaches today's file.
 * The tests share one instance and one file, so they look for texts of their own, and the test
 * that lowers the cap sets the default again. Between them they cover the line layout, the levels,
 * the flush by age, the write before a terminate and the daily cap.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <csignal>
#include <exception>
#include <regex>

#include <spdlog/spdlog.h>

#include "data_folders.h"
#include "log_holder.h"
#include "log_reader.h"
#include "temp_home.h"
#include "wait_until.h"

using quorbal::LogHolder;
namespace testing_support = quorbal::Testing;

TEST(LogHolder, WritesTodaysFileInTheLogsFolderWithTheDefaultLineAndCrLf) {
    EXPECT_EQ(LogHolder::instance().logFolder(), quorbal::getLogsFolder());
    auto logger = LogHolder::instance().logger();
    ASSERT_TRUE(logger);
    EXPECT_EQ(logger->name(), "daily_logger");

    logger->info("Server started on port {};", 5555);
    logger->flush();  // as every reader of the file does first

    const std::string path = testing_support::todayLogPath();
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_EQ(std::filesystem::path(path).parent_path().string(), quorbal::getLogsFolder());
    const std::string content = testing_support::readFile(path);
    // Pins the date, the time down to milliseconds, the logger name, the level and the CR LF at
    // the end, so a change of the line layout fails here.
    const std::regex line(
        R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[daily_logger\] \[info\] Server started on port 5555;\r\n$)");
    EXPECT_TRUE(std::regex_search(content, line)) << content;
}

TEST(LogHolder, DropsDebugAndTraceAndWritesWarningsAndErrorsAtOnce) {
    auto logger = LogHolder::instance().logger();
    logger->debug("debug line;");
    logger->trace("trace line;");
    logger->warn("warn line;");
    logger->error("error line {};", 1);
    // Read at once, without any explicit flush: the warning and the error must already be on disk.
    const std::string content = testing_support::readFile(testing_support::todayLogPath());
    EXPECT_NE(content.find("] [warning] warn line;\r\n"), std::string::npos);
    EXPECT_NE(content.find("] [error] error line 1;\r\n"), std::string::npos);
    // Both lines were logged before the warning, which takes waiting lines out with it. Their
    // absence therefore means they were dropped and are not just still in the buffer.
    EXPECT_FALSE(testing_support::logContains("debug line;"));
    EXPECT_FALSE(testing_support::logContains("trace line;"));
}

// What the agent's timer calls: once old enough, a waiting line goes out with nobody flushing.
TEST(LogHolder, AnInfoLineReachesTheFileThroughTheDueFlush) {
    LogHolder::instance().logger()->info("an info line left to the timer;");
    const std::string path = testing_support::todayLogPath();
    EXPECT_TRUE(testing_support::waitUntil(
        [&] {
            // Does nothing until the line is old enough, so it is called again at each tick, for
            // up to ten seconds of real time.
            LogHolder::instance().flushIfDue();
            return testing_support::readFile(path).find("an info line left to the timer;") != std::string::npos;
        },
        std::chrono::seconds(10), LogHolder::kFlushTick));
}

#ifndef _WIN32
// The line before a terminate is the one that tells why the process ended.
TEST(LogHolder, ATerminateWritesOutTheWaitingLinesFirst) {
    auto logger = LogHolder::instance().logger();
    logger->flush();  // the child starts with an empty buffer, so it writes only its own line
    // The block runs in a child process, which must die by the abort signal that std::terminate
    // raises. The test process itself goes on.
    EXPECT_EXIT(
        {
            LogHolder::instance().logger()->info("the last line before terminate;");
            std::terminate();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    // The parent did not log this text, so finding it in the file shows that the child wrote its
    // buffer out before it ended.
    EXPECT_TRUE(testing_support::logContains("the last line before terminate;"));
}
#endif

TEST(LogHolder, TheDaysFileStaysWithinItsCapAndSaysOnceThatItIsFull) {
    auto logger = LogHolder::instance().logger();
    const std::string path = testing_support::todayLogPath();
    logger->info("before the cap;");
    const auto before = static_cast<std::int64_t>(std::filesystem::file_size(path));
    // Leaves 65,536 bytes of room, while 2000 lines of more than 200 bytes each need over 400,000,
    // so the flood is sure to hit the cap.
    const std::int64_t cap = before + 64 * 1024;
    LogHolder::instance().setDayCap(cap);
    const std::string padding(200, 'p');
    for (int i = 0; i < 2000; ++i) logger->warn("flood line {} {};", i, padding);
    // The instance is shared, so the default returns before the checks; otherwise later lines of
    // the day would stay unwritten.
    LogHolder::instance().setDayCap(LogHolder::kDefaultDayCap);

    EXPECT_LE(static_cast<std::int64_t>(std::filesystem::file_size(path)), cap + 200) << "the cap and its own line";
    const auto messages = testing_support::logMessages();
    size_t written = 0;
    // rfind with position 0 tests only the start of the message, so this counts the lines that
    // begin with the flood text.
    for (const auto& message : messages) written += message.rfind("flood line ", 0) == 0 ? 1 : 0;
    EXPECT_GT(written, 200u) << "lines are written up to the cap";
    EXPECT_LT(written, 2000u);
    EXPECT_EQ(testing_support::logCount("Today's log reached its cap of " + std::to_string(cap) +
                                        " bytes: further lines of the day are counted, not written;"),
              1u);
    // Reaching the cap does not close the day: once the limit is higher, the same file takes lines
    // again.
    logger->info("after the cap was raised;");
    EXPECT_TRUE(testing_support::logContains("after the cap was raised;")) << "a raised cap writes again";
}
