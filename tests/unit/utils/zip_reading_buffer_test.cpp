/*
 * Tests a stream buffer over a block of memory that ends the stream when a zip record claims more
 * bytes than remain. A std::istream on top of it makes the same sequence of reads as the library,
 * and the byte counts show whether the size field was handed over. Ordinary seeking and reading
 * must still work as on a memory stream.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <istream>
#include <string>

#include "zip_reading_buffer.h"

using quorbal::Utils::ZipReadingBuffer;

namespace {

std::string sizeField(std::uint64_t value) {
    std::string bytes;
    // Writes the lowest byte first: 100 becomes the byte 0x64 followed by seven zero bytes.
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>(value >> (8 * i));
    return bytes;
}

const std::string kSignature("PK\x06\x06", 4);

}  // namespace

// The library reads a record's signature, then its 8-byte size field, then allocates that size.
TEST(ZipReadingBuffer, EndsTheStreamAtARecordSizeThatClaimsMoreThanFollows) {
    const std::string rest(100, 'r');
    struct Row {
        const char* name;
        std::string bytes;
        std::streamsize firstRead;  // the library reads a signature as 4 bytes
        std::streamsize delivered;  // of the 8-byte read that follows
    };
    // Exactly 100 bytes follow the size field, so 100 is delivered and 101 is refused. The
    // shortened field has 4 bytes left, yet none of them are delivered.
    const Row rows[] = {
        {"a size that fits", kSignature + sizeField(100) + rest, 4, 8},
        {"a size one byte too large", kSignature + sizeField(101) + rest, 4, 0},
        {"a size of petabytes", kSignature + sizeField(0x0606060606060606) + rest, 4, 0},
        {"a field cut short", kSignature + sizeField(100).substr(0, 4), 4, 0},
        // Not read as a record header: the same bytes inside an entry's data pass untouched.
        {"the signature inside a longer read", "xx" + kSignature + sizeField(0x0606060606060606) + rest, 6, 8},
    };
    for (const Row& row : rows) {
        ZipReadingBuffer buffer(row.bytes.data(), row.bytes.size());
        std::istream input(&buffer);
        char head[16];
        input.read(head, row.firstRead);
        ASSERT_EQ(input.gcount(), row.firstRead) << "case: " << row.name;
        char field[8];
        input.read(field, sizeof field);
        EXPECT_EQ(input.gcount(), row.delivered) << "case: " << row.name;
    }
}

TEST(ZipReadingBuffer, SeeksAndTellsLikeAMemoryStream) {
    const std::string bytes = "0123456789";
    ZipReadingBuffer buffer(bytes.data(), bytes.size());
    std::istream input(&buffer);
    // Three before the end of ten bytes is position 7.
    input.seekg(-3, std::ios::end);
    EXPECT_EQ(input.tellg(), std::streampos(7));
    EXPECT_EQ(input.get(), '7');
    input.seekg(2, std::ios::beg);
    input.seekg(1, std::ios::cur);
    EXPECT_EQ(input.get(), '3');
    input.seekg(11, std::ios::beg);
    EXPECT_TRUE(input.fail()) << "a seek beyond the end is refused";
    // The refused seek leaves the fail bit set, and later reads would fail until it is cleared.
    input.clear();
    char all[16];
    input.seekg(0);
    // Asking for 16 bytes yields the 10 that exist; gcount tells how many arrived.
    input.read(all, sizeof all);
    EXPECT_EQ(std::string(all, static_cast<size_t>(input.gcount())), bytes);
}
