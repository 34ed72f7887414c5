/*
 * Checks typed reads from a ConfigMap: which held types a reader takes and which error text it
 * gives for the rest. The calls that may fail go through failureOf, which turns a throw into its
 * message, so good and bad rows are compared in the same way. Messages are compared whole, so
 * rewording one breaks a test here.
 */
#include <gtest/gtest.h>

#include <limits>

#include "agent_utils.h"
#include "config_readers.h"

using namespace quorbal::Engine::Test;

namespace {

// The error text of a read, or "" when it succeeded.
template <typename Read>
std::string failureOf(Read read) {
    try {
        read();
        return {};
    } catch (const std::exception& error) {
        // Other exception types pass through and fail the test.
        return error.what();
    }
}

}  // namespace

TEST(ConfigReaders, BoolReaderAcceptsBoolsIntegersAndTheFourTexts) {
    std::mutex mutex;
    const ConfigMap config = {{"b", true},         {"i0", 0},          {"i7", Poco::Int64{7}},
                              {"upper", std::string("TRUE")}, {"zero", std::string("0")},
                              {"yes", std::string("yes")},    {"d", 1.5}};
    struct Row {
        const char* key;
        bool value;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"b", true, ""},
        {"i0", false, ""},
        {"i7", true, ""},
        {"upper", true, ""},
        {"zero", false, ""},
        {"yes", false, "Expected boolean string for key: yes"},
        {"d", false, "Expected bool/int/string for config key: d"},
        {"missing", false, "Expected bool/int/string for config key: missing"},
    };
    for (const auto& row : rows) {
        // Set anew for each row and checked only when no error is expected, since a throwing read
        // assigns nothing.
        bool value = false;
        EXPECT_EQ(failureOf([&] { value = readConfigBool(config, mutex, row.key); }), row.error) << "case: " << row.key;
        if (row.error.empty()) {
            EXPECT_EQ(value, row.value) << "case: " << row.key;
        }
    }
}

TEST(ConfigReaders, TextAndIntegerReadersRefuseOtherTypes) {
    std::mutex mutex;
    // 1 << 40 is 1099511627776, too large for 32 bits, so a reader that narrowed it would be
    // noticed.
    const ConfigMap config = {{"text", std::string("x")}, {"port", 8080}, {"flag", true}, {"big", Poco::Int64{1} << 40}};
    EXPECT_EQ(readConfigText(config, mutex, "text"), "x");
    EXPECT_EQ(failureOf([&] { readConfigText(config, mutex, "port"); }), "Expected string for config key: port");
    EXPECT_EQ(failureOf([&] { readConfigText(config, mutex, "none"); }), "Expected string for config key: none");
    EXPECT_EQ(readConfigInt64(config, mutex, "flag"), 1);
    EXPECT_EQ(readConfigInt64(config, mutex, "big"), Poco::Int64{1} << 40);
    EXPECT_EQ(failureOf([&] { readConfigInt64(config, mutex, "text"); }), "Expected integer64 for config key: text");
    // Only presence counts: port is an integer and passes, so the first key reported is gone.
    EXPECT_EQ(failureOf([&] { requireConfigKeys(config, mutex, {"text", "gone", "port"}); }),
              "Missing required config key: gone");
}

TEST(ConfigReaders, PortTextIsReadLikeStoi) {
    using quorbal::Utils::parseDecimalInt;
    // Parsing stops at the first character that isn't a digit, here the x; leading blanks are
    // skipped.
    EXPECT_EQ(parseDecimalInt("8080x"), 8080);
    EXPECT_EQ(parseDecimalInt("  -12"), -12);
    EXPECT_EQ(failureOf([] { parseDecimalInt("abc"); }), "invalid stoi argument");
    EXPECT_EQ(failureOf([] { parseDecimalInt(""); }), "invalid stoi argument");
    // Above 2147483647, the largest 32-bit int.
    EXPECT_EQ(failureOf([] { parseDecimalInt("99999999999"); }), "stoi argument out of range");
}
