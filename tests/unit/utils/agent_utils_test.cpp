/*
 * Tests the helper functions for JSON conversion, build timestamps, number parsing, the local
 * address and unpacking archives. The JSON tests convert in both directions and check the stored
 * type as well as the value. The archive tests build their zip files in memory with makeZip,
 * sometimes damage bytes at computed offsets, and then check either the unpacked files or the
 * exact failure. Which exception type arrives matters there: limit and CRC failures are
 * std::runtime_error, while malformed archives raise Poco::Exception.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <sstream>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Zip/Compress.h>
#include <boost/json.hpp>

#include "agent_utils.h"

using namespace quorbal::Utils;

namespace {

// Stringifies without indentation, so the result has no added whitespace and can be compared with
// a literal.
std::string compactJson(const Poco::Dynamic::Var& value) {
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(value, out);
    return out.str();
}

// When directory is true, makeZip uses only the name and ignores the content.
struct ZipEntry {
    std::string name;
    std::string content;
    bool directory = false;
};

// Builds the archive in a string stream, which is seekable; the second Compress argument tells the
// library so. Setting zip64 forces the 64-bit records even for small archives, which would
// otherwise not contain them.
std::vector<char> makeZip(const std::vector<ZipEntry>& entries, bool zip64 = false) {
    std::ostringstream out(std::ios::binary);
    Poco::Zip::Compress compress(out, true, zip64);
    for (const auto& entry : entries) {
        if (entry.directory) {
            // A directory path must end in a slash, and the Unix style makes "folder/" parse as a
            // directory on every platform.
            compress.addDirectory(Poco::Path(entry.name, Poco::Path::PATH_UNIX), Poco::DateTime());
        } else {
            std::istringstream in(entry.content);
            compress.addFile(in, Poco::DateTime(), Poco::Path(entry.name, Poco::Path::PATH_UNIX),
                             Poco::Zip::ZipCommon::CM_DEFLATE);
        }
    }
    // Closing writes the central directory, so the bytes may be taken from the stream only
    // afterwards.
    compress.close();
    const std::string bytes = out.str();
    return std::vector<char>(bytes.begin(), bytes.end());
}

}  // namespace

TEST(JsonBridge, BoostObjectBecomesPocoObjectWithSortedMembersAndMappedTypes) {
    const boost::json::value source = boost::json::parse(R"({"b":1,"a":[true,null,2.5]})");
    const Poco::Dynamic::Var converted = convertJsonBoost2Poco(source);
    ASSERT_EQ(converted.type(), typeid(Poco::JSON::Object::Ptr));
    // The source lists b before a; the Poco object keeps its members sorted by key, so a comes out
    // first.
    EXPECT_EQ(compactJson(converted), R"({"a":[true,null,2.5],"b":1})");

    const auto object = converted.extract<Poco::JSON::Object::Ptr>();
    const auto array = object->getArray("a");
    EXPECT_EQ(array->get(0).type(), typeid(bool));
    EXPECT_TRUE(array->get(1).isEmpty());
    EXPECT_EQ(array->get(2).type(), typeid(double));
    EXPECT_EQ(object->get("b").type(), typeid(Poco::Int64));
}

TEST(JsonBridge, BoostScalarsKeepTheirKinds) {
    // The largest 64-bit unsigned value does not fit Int64, so it must keep its unsigned type
    // instead of turning negative.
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
    // The last two rows take the text fallback. The uint8 value 9 must become the digit "9", not
    // the character with code 9, which is a tab.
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
        // Equality alone is too weak here: Boost.JSON treats a signed 7 and an unsigned 7 as
        // equal, so the kind is compared too.
        EXPECT_EQ(converted.kind(), row.expected.kind()) << "case: " << row.name;
    }
}

TEST(JsonBridge, RoundTripKeepsEveryValueButNotTheOrder) {
    const boost::json::value source =
        boost::json::parse(R"({"z":{"n":-1,"u":18446744073709551615,"s":"x"},"a":[1,[2,{"k":false}],null],"m":0.5})");
    const boost::json::value back = convertJsonPoco2Boost(convertJsonBoost2Poco(source));
    // Object equality in Boost.JSON ignores member order, so this holds even though z came first
    // in the source and a comes first now.
    EXPECT_EQ(back, source);
    EXPECT_EQ(back.as_object().begin()->key(), "a");
}

TEST(BuildTimestamp, FormatsUtcAndRejectsBadText) {
    struct Row {
        const char* name;
        std::string input;
        std::string expected;
    };
    // Text that is not exactly 14 digits gives an empty string instead of an exception. The rows
    // of 13 and 15 characters sit on either side of the valid length.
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
    // In a POSIX zone string the sign is reversed: UTC-3 lies three hours ahead of UTC, so 23:30
    // becomes 02:30 on the next day.
    setenv("TZ", "UTC-3", 1);
    tzset();
    EXPECT_EQ(formatBuildTimestamp("20251107233000", true), "2025-11-08 02:30:00");
    // The zone is shared by the whole process, so it is cleared again before other tests format
    // local times.
    unsetenv("TZ");
    tzset();
}

TEST(DecimalInt, ReadsLikeTheStandardReaderAndFailsWithTheStartUpTexts) {
    EXPECT_EQ(parseDecimalInt("5555"), 5555);
    EXPECT_EQ(parseDecimalInt(" 80x"), 80) << "leading blanks and trailing text, as std::stoi";
    // The message texts are compared exactly. The last input is a well-formed number that exceeds
    // a 32-bit int, so it must fail as out of range and not as invalid.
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
            EXPECT_STREQ(error.what(), failure.message) << "case: '" << failure.text << "'";
        }
    }
}

TEST(LocalAddress, AnswersQuicklyWithAnAddressOrEmptyText) {
    const auto started = std::chrono::steady_clock::now();
    const std::string address = getLocalAddress();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    // Empty text is an accepted answer, since a machine may have no usable address. Otherwise a
    // dot or a colon is expected, as in IPv4 and IPv6 addresses.
    if (!address.empty()) {
        EXPECT_NE(address.find_first_of(".:"), std::string::npos) << address;
    }
}

TEST(UnpackArchive, ReturnsFilesInNameOrderSkippingDirectoriesAndEmptyEntries) {
    // The explicit length 5 is needed because the content starts with a NUL, where a plain C
    // string would end. The entries are added out of name order so that sorting shows in the
    // result.
    const auto archive = makeZip({{"zeta.bin", std::string("\x00\x01\x02zz", 5)},
                                  {"folder/", "", true},
                                  {"empty.txt", ""},
                                  {"alpha.txt", std::string(20000, 'a')}});
    const auto files = unpackArchive(archive);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].first, "alpha.txt");
    EXPECT_EQ(std::string(files[0].second.begin(), files[0].second.end()), std::string(20000, 'a'));
    EXPECT_EQ(files[1].first, "zeta.bin");
    EXPECT_EQ(std::string(files[1].second.begin(), files[1].second.end()), std::string("\x00\x01\x02zz", 5));
}

TEST(UnpackArchive, CorruptedEntryFailsWithItsName) {
    // The name data.txt has 8 characters, so the compressed data starts at offset 38 and the byte
    // changed below, at offset 40, is its third.
    auto archive = makeZip({{"data.txt", std::string(64, 'q')}});
    // Flip a byte of the compressed data (after the 30-byte local header and the name).
    archive[30 + 8 + 2] ^= 0x55;
    try {
        unpackArchive(archive);
        FAIL() << "a damaged entry was accepted";
    } catch (const std::runtime_error& error) {
        // Poco::Exception does not derive from std::runtime_error, so the two handlers tell the
        // CRC failure apart from an error raised by the library while inflating.
        EXPECT_STREQ(error.what(), "CRC failed for data.txt");
    } catch (const Poco::Exception& error) {
        FAIL() << "library error instead of the CRC failure: " << error.displayText();
    }
}

TEST(UnpackArchive, NotAnArchiveIsALibraryError) {
    const std::string text = "this is not a zip file at all";
    EXPECT_THROW(unpackArchive(std::vector<char>(text.begin(), text.end())), Poco::Exception);
}

TEST(UnpackArchive, AZip64RecordIsReadAndOneClaimingMoreBytesThanFollowFailsWithoutTakingThem) {
    const std::string content(5000, 'z');
    // The forced 64-bit format ensures that the record searched for below exists, although 5000
    // bytes would not need it.
    const auto archive = makeZip({{"inner.evo", content}}, true);
    const auto files = unpackArchive(archive);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(std::string(files[0].second.begin(), files[0].second.end()), content);

    // The record's size field follows its signature; the library would allocate what it claims.
    const std::string signature("PK\x06\x06", 4);
    const auto record = std::search(archive.begin(), archive.end(), signature.begin(), signature.end());
    ASSERT_NE(record, archive.end());
    const std::size_t sizeField = static_cast<std::size_t>(record - archive.begin()) + signature.size();
    // Each claimed size is written lowest byte first. For 1 << 40 only the byte at index 5 is 1,
    // because the shift there is 40; the other seven are zero.
    for (const std::uint64_t claimed : {std::uint64_t{0x0606060606060606}, std::uint64_t{1} << 40}) {
        auto forged = archive;
        for (int i = 0; i < 8; ++i) forged[sizeField + i] = static_cast<char>(claimed >> (8 * i));
        // A Poco::Exception is the expected outcome, so its handler is empty. It must stand before
        // the std::exception handler, which would catch it too; anything else, such as a failed
        // allocation, is reported as a failure.
        try {
            unpackArchive(forged);
            ADD_FAILURE() << "case: " << claimed << ": unpacked";
        } catch (const Poco::Exception&) {
        } catch (const std::exception& error) {
            ADD_FAILURE() << "case: " << claimed << ": " << error.what();
        }
    }
}

TEST(UnpackArchive, ArchiveBeyondALimitFailsSayingWhich) {
    std::vector<ZipEntry> manyEntries;
    // The loop includes 10000 itself, giving 10001 entries, one more than the default limit
    // allows.
    for (int i = 0; i <= 10000; ++i) manyEntries.push_back({"e" + std::to_string(i) + ".txt", "x"});
    std::string noise(2000, '\0');
    // A fixed seed makes the bytes the same on every run. They barely compress, so 2000 bytes of
    // them exceed the small byte limit without first tripping the limit on the expansion ratio.
    unsigned state = 12345;
    for (char& c : noise) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    struct Row {
        const char* name;
        std::vector<char> archive;
        ArchiveLimits limits;
        std::string error;
    };
    ArchiveLimits small;
    // Only the total is lowered; the other limits keep their defaults.
    small.maxTotalBytes = 1000;
    const Row rows[] = {
        {"10001 entries", makeZip(manyEntries), {}, "Archive has more than 10000 entries"},
        {"zeros that expand 1000 times", makeZip({{"zeros.evo", std::string(2 * 1024 * 1024, '\0')}}), {},
         "Archive unpacks to more than 100 times its size"},
        {"more bytes than allowed", makeZip({{"noise.evo", noise}}), small, "Archive unpacks to more than 1000 bytes"},
    };
    for (const Row& row : rows) {
        try {
            unpackArchive(row.archive, row.limits);
            ADD_FAILURE() << "case: " << row.name << ": unpacked";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), row.error) << "case: " << row.name;
        }
    }
}
