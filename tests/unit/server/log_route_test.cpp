/*
 * Checks how log text is split into entries and how the end of a log file is read. `line` builds
 * entries in the expected format, and `texts` flattens parsed entries to "level:text" so one
 * comparison covers a whole result. The parsing tests work on strings in memory, while the tail
 * test needs a real file in a scratch folder, which it removes at its end.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_route.h"
#include "temp_home.h"

namespace quorbal::Engine::Test {
namespace {

std::string line(const std::string& level, const std::string& text) {
    return "[2026-12-29 10:00:00.000] [daily_logger] [" + level + "] " + text + "\r\n";
}

std::vector<std::string> texts(const std::vector<LogLine>& lines) {
    std::vector<std::string> found;
    for (const auto& entry : lines) found.push_back(entry.level + ":" + entry.text);
    return found;
}

TEST(LogTail, LastLinesAtALevelAndAbove) {
    // "  continued" has no bracketed header, so it belongs to the error entry before it, joined by
    // a bare "\n" although the log ends its lines with "\r\n".
    const std::string log = line("info", "one") + line("warning", "two") + line("error", "three") +
                            "  continued\r\n" + line("debug", "four") + line("critical", "five");
    // The level is a minimum: "warning" drops info and debug but keeps critical. The count keeps
    // the last entries, still oldest first.
    const struct {
        std::size_t count;
        const char* level;
        std::vector<std::string> expected;
    } rows[] = {
        {10, "", {"info:one", "warning:two", "error:three\n  continued", "debug:four", "critical:five"}},
        {2, "", {"debug:four", "critical:five"}},
        {10, "warning", {"warning:two", "error:three\n  continued", "critical:five"}},
        {1, "error", {"critical:five"}},
        {10, "critical", {"critical:five"}},
        {0, "", {}},
    };
    for (const auto& row : rows) EXPECT_EQ(texts(lastLogLines(log, row.count, row.level)), row.expected) << row.level;
    const auto parsed = lastLogLines(line("info", "x"), 1, "");
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].time, "2026-12-29 10:00:00.000");
}

TEST(LogTail, TextBeforeTheFirstLineAndForeignLinesAreNoLines) {
    const std::string log = "cut off half of a line\r\n[not a log line]\r\n" + line("loud", "no level") +
                            line("info", "kept");
    EXPECT_EQ(texts(lastLogLines(log, 10, "")), (std::vector<std::string>{"info:kept"}));
    EXPECT_TRUE(lastLogLines("", 10, "").empty());
}

TEST(LogTail, ATailStartsAtALineAndAMissingFileIsEmpty) {
    const std::string folder = Testing::makeScratchFolder("log-tail");
    const std::string path = folder + "/day.log";
    Testing::writeFile(path, line("info", "first") + line("info", "second"));
    const std::string whole = Testing::readFile(path);
    EXPECT_EQ(readLogTail(path, 1 << 20), whole);
    // Three bytes more than the second line reach back to "t\r\n" of the first; that cut piece
    // must be dropped.
    EXPECT_EQ(readLogTail(path, line("info", "second").size() + 3), line("info", "second"));
    EXPECT_EQ(readLogTail(folder + "/none.log", 100), "");
    Testing::removeTree(folder);
}

}  // namespace
}  // namespace quorbal::Engine::Test
