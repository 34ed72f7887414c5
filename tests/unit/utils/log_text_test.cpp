/*
 * Checks that logText turns control characters into visible escapes, so that one logged text
 * cannot break into several lines.
 */
#include "log_text.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(LogTextTest, ControlCharactersAreShownEscaped) {
    struct Row {
        const char* name;
        std::string text;
        std::string shown;
    };
    // CR, LF and tab get short escapes; the others become \x with two uppercase hex digits, so
    // byte 0x1b reads \x1B. Backslashes are not doubled, so the result cannot always be turned
    // back into the input.
    const Row rows[] = {
        {"plain text", "get_calib() ok", "get_calib() ok"},
        {"forged line", "x\r\n[2025-11-07 12:00:00.123] [daily_logger] [info] Shutdown complete",
         "x\\r\\n[2025-11-07 12:00:00.123] [daily_logger] [info] Shutdown complete"},
        {"lone line feed and tab", "a\nb\tc", "a\\nb\\tc"},
        {"NUL, escape and DEL", std::string("a\0b", 3) + "\x1b[31m" + "\x7f", "a\\x00b\\x1B[31m\\x7F"},
        {"UTF-8 is kept", "Ошибка ✓", "Ошибка ✓"},
        {"a backslash stays as it is", "C:\\temp", "C:\\temp"},
        {"empty", "", ""},
    };
    for (const Row& row : rows) EXPECT_EQ(quorbal::Utils::logText(row.text), row.shown) << "case: " << row.name;
}

}  // namespace
