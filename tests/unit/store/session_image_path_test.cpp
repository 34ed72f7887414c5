/*
 * Runs a table of session ids through isSafeSessionFileName and sessionImagePath and expects both
 * to agree: an accepted id yields a path, a refused one yields none. The refused rows cover empty
 * and dot names, separators, control characters, reserved device names and trailing dots or
 * spaces.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session_image_path.h"

namespace quorbal::Engine {
namespace {

TEST(SessionImagePath, OnlyNamesThatStayInTheFolderOnEverySystem) {
    const struct {
        // A std::string rather than a char pointer, so that the row built with length 3 keeps its
        // embedded zero byte.
        std::string sid;
        bool safe;
    } rows[] = {
        {"f6d2a0c4e1", true},
        {"sid-1_2.x", true},
        {"console", true},     // a device name only as the whole base name
        {"COM10", true},
        {"com0", true},
        {"nul1.tar", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
        {"C:x", false},
        {"x:stream", false},
        {"CON", false},
        {"con.jpg", false},
        {"Aux", false},
        {"NUL .txt", false},
        {"prn", false},
        {"COM9", false},
        {"lpt1.anything", false},
        {"dot.", false},
        {"space ", false},
        {"a*b", false},
        {"a?b", false},
        {"a|b", false},
        {"a\"b", false},
        {"a<b>", false},
        {"line\nbreak", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(isSafeSessionFileName(row.sid), row.safe) << "case: " << row.sid;
        EXPECT_EQ(sessionImagePath("/images", row.sid).has_value(), row.safe) << "case: " << row.sid;
    }
}

}  // namespace
}  // namespace quorbal::Engine
