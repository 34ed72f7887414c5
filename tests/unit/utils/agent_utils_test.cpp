/*
 * Checks the conversion between Boost.JSON values and Poco dynamic values in both directions, then
 * three small helpers for build timestamps, decimal numbers and the local address. The bridge is
 * tested one way, then the other, then as a round trip, so a failure shows which direction broke.
 * Table rows carry a name that goes into the failure message, and a failing row does not stop the
 * ones after it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <sstream>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <boost/json.hpp>

#include "agent_utils.h"

using namespace quorbal::Utils;

namespace {

// Writes the whole value on one line without indentation, so that a nested tree can be compared
// with a single literal.
std::string compactJson(const Poco::Dynamic::Var& value) {
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(value, out);
    return out.str();
}

}  // namespace

// The source names "b" before "a"; a Poco object keeps its members sorted by key unless told to
// preserve insertion order, so "a" comes out first.
TEST(JsonBridge, BoostObjectBecomesPocoObjectWithSortedMembersAndMappedTypes) {
    const boost::json::value source = boost::json::parse(R"({"b":1,"a":[true,null,2.5]})");
    const Poco::Dynamic::Var converted = convertJsonBoost2Poco(source);
    ASSERT_EQ(converted.type(), typeid(Poco::JSON::Object::Ptr));
    EXPECT_EQ(compactJson(converted), R"({"a":[true,null,2.5],"b":1})");

    // The text form cannot tell a 64-bit integer from a narrower one, so the members are also
    // checked by their C++ type. A JSON null must arrive as an empty Var.
    const auto object = converted.extract<Poco::JSON::Object::Ptr>();
    const auto array = object->getArray("a");
    EXPECT_EQ(array->get(0).type(), typeid(bool));
    EXPECT_TRUE(array->get(1).isEmpty());
    EXPECT_EQ(array->get(2).type(), typeid(double));
    EXPECT_EQ(object->get("b").type(), typeid(Poco::Int64));
}

TEST(JsonBridge, BoostScalarsKeepTheirKinds) {
    // 18446744073709551615 is 2^64 - 1 and does not fit a signed 64-bit integer, so the value has
    // to stay unsigned.
    EXPECT_EQ(convertJsonBoost2Poco(boost::json::value(std::uint64_t{18446744073709551615ULL})).type(),
              typeid(Poco::UInt64));
    EXPECT_EQ(convertJsonBoost2Poco(boost::json::value("text")).extract<std::string>(), "text");
    EXPECT_TRUE(convertJsonBoost2Poco(boost::json::value(nullptr)).isEmpty());
}

TEST(JsonBridge, PocoValuesMapToBoostKindsWithTextFallback) {
    struct Row {
        const char* name;
        Poco::Dynamic::Var input;
        boost::json::value expected;
    };
    // Signed int and Int64 both widen to int64, the unsigned pair to uint64, and float to double;
    // 1.5 is exact in binary, so equality holds. The 16-bit and 8-bit integers are not carried
    // over as numbers: 7 becomes the string "7".
    const std::vector<Row> rows = {
        {"empty", Poco::Dynamic::Var(), nullptr},
        {"text", std::string("hi"), "hi"},
        {"bool", true, true},
        {"int", int{-3}, std::int64_t{-3}},
        {"int64", Poco::Int64{-4}, std::int64_t{-4}},
        {"uint32", unsigned{7}, std::uint64_t{7}},
        {"uint64", Poco::UInt64{8}, std::uint64_t{8}},
        {"float", 1.5f, 1.5},
        {"double", 2.25, 2.25},
        {"int16 as text", std::int16_t{7}, "7"},
        {"uint8 as text", std::uint8_t{9}, "9"},
    };
    for (const auto& row : rows) {
        const boost::json::value converted = convertJsonPoco2Boost(row.input);
        EXPECT_EQ(converted, row.expected) << "case: " << row.name;
        // Boost.JSON treats an int64 and a uint64 of the same number as equal, so the comparison
        // above would accept a signed 7 for an unsigned one. Only the kind tells them apart.
        EXPECT_EQ(converted.kind(), row.expected.kind()) << "case: " << row.name;
    }
}

TEST(JsonBridge, RoundTripKeepsEveryValueButNotTheOrder) {
    const boost::json::value source =
        boost::json::parse(R"({"z":{"n":-1,"u":18446744073709551615,"s":"x"},"a":[1,[2,{"k":false}],null],"m":0.5})");
    const boost::json::value back = convertJsonPoco2Boost(convertJsonBoost2Poco(source));
    // Object equality looks members up by key and ignores their order, so this holds although "z"
    // came first in the source and "a" comes first now.
    EXPECT_EQ(back, source);
    EXPECT_EQ(back.as_object().begin()->key(), "a");
}

TEST(BuildTimestamp, FormatsUtcAndRejectsBadText) {
    struct Row {
        const char* name;
        std::string input;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"build date", "20251107093610", "2025-11-07 09:36:10"},
        {"13 characters", "2025110709361", ""},
        {"15 characters", "202511070936100", ""},
        {"14 letters", "abcdefghijklmn", ""},
        {"empty", "", ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(formatBuildTimestamp(row.input, false), row.expected) << "case: " << row.name;
    }
}

TEST(BuildTimestamp, LocalTimeFollowsTheZone) {
    // POSIX zone strings count westward, so "UTC-3" is three hours ahead of UTC: 23:30 on 7
    // November becomes 02:30 on the 8th, which also moves the date.
    setenv("TZ", "UTC-3", 1);
    tzset();
    EXPECT_EQ(formatBuildTimestamp("20251107233000", true), "2025-11-08 02:30:00");
    // TZ belongs to the whole process, so it is removed and the C library told to read it again
    // before another test formats a local time.
    unsetenv("TZ");
    tzset();
}

TEST(DecimalInt, ReadsLikeTheStandardReaderAndFailsWithTheStartUpTexts) {
    EXPECT_EQ(parseDecimalInt("5555"), 5555);
    EXPECT_EQ(parseDecimalInt(" 80x"), 80) << "leading blanks and trailing text, as std::stoi";
    const struct {
        const char* text;
        const char* message;
    } failures[] = {
        {"", "invalid stoi argument"},
        {"port", "invalid stoi argument"},
        {"99999999999", "stoi argument out of range"},
    };
    for (const auto& failure : failures) {
        try {
            parseDecimalInt(failure.text);
            ADD_FAILURE() << "case: '" << failure.text << "' was accepted";
        } catch (const std::exception& error) {
            // Callers see the message, so the exact text is compared, while the exception type is
            // left open.
            EXPECT_STREQ(error.what(), failure.message) << "case: '" << failure.text << "'";
        }
    }
}

TEST(LocalAddress, AnswersQuicklyWithAnAddressOrEmptyText) {
    const auto started = std::chrono::steady_clock::now();
    const std::string address = getLocalAddress();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    // Empty text is a valid answer. Otherwise a dot or a colon is enough, which lets both IPv4 and
    // IPv6 through.
    if (!address.empty()) {
        EXPECT_NE(address.find_first_of(".:"), std::string::npos) << address;
    }
}
