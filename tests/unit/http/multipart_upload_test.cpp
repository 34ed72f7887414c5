/*
 * Checks how an upload is read in two steps: the delimiter is taken from the Content-Type value,
 * then the first part is looked for in a body stored on disk. The search answers with a path, an
 * offset and a length instead of the bytes, so the test cuts the same range out of the body it
 * wrote and compares that. A failure shows as an empty result together with a log line.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_reader.h"
#include "multipart_upload.h"
#include "temp_home.h"

namespace quorbal::Engine::Test {
namespace {

TEST(MultipartUpload, TheDelimiterIsEverythingAfterBoundaryAsSent) {
    EXPECT_EQ(multipartDelimiter("multipart/form-data; boundary=XyZ"), std::optional<std::string>("--XyZ"));
    EXPECT_EQ(multipartDelimiter("multipart/form-data; boundary=\"q\"; x=1"),
              std::optional<std::string>("--\"q\"; x=1"));
    EXPECT_EQ(multipartDelimiter("multipart/form-data"), std::nullopt);
    EXPECT_TRUE(Testing::logContains("Boundary not found in Content-Type"));
}

TEST(MultipartUpload, TheFirstPartIsFoundInAStoredBodyOfAnySize) {
    // Larger than one search block, with delimiters straddling the block edges.
    const std::string large(64 * 1024 - 10, 'L');
    struct Row {
        const char* name;
        std::string body;
        std::optional<std::string> file;  // nullopt: the error line below
        const char* logLine;
    };
    // In the first block edge row, 7 bytes up to the blank line and 65526 of data put the closing
    // CR LF at 65533, so the two dashes lie on either side of 65536. In the empty file row the
    // data starts at 7 and the delimiter at 9; less its CR LF the end is 7 too, and a length of
    // zero is refused.
    const std::vector<Row> rows = {
        {"one part", "--B\r\nContent-Type: x\r\n\r\nabc\r\n--B--\r\n", std::string("abc"), nullptr},
        {"two parts: the first only", "preamble\r\n--B\r\n\r\nFIRST\r\n--B\r\n\r\nSECOND\r\n--B--", std::string("FIRST"),
         nullptr},
        {"delimiter across a block edge", "--B\r\n\r\n" + large + "\r\n--B--", large, nullptr},
        {"blank line across a block edge", "--B" + std::string(64 * 1024 - 5, 'h') + "\r\n\r\nX\r\n--B--",
         std::string("X"), nullptr},
        {"no delimiter", "no parts here", std::nullopt, "Boundary not found in request body"},
        {"no blank line", "--B\r\nContent-Type: x\r\nabc", std::nullopt, "File data start not found"},
        {"no closing delimiter", "--B\r\n\r\nabc", std::nullopt, "File data end not found"},
        {"empty file", "--B\r\n\r\n\r\n--B--", std::nullopt, "Invalid file data range"},
        {"delimiter right after the blank line", "--B\r\n\r\n--B--", std::nullopt, "Invalid file data range"},
    };
    const std::string folder = Testing::makeScratchFolder("multipart");
    for (const auto& row : rows) {
        const std::string path = folder + "/body";
        Testing::writeFile(path, row.body);
        const auto range = locateFirstPart("--B", path);
        // Rows without a file carry the log line and the others a null pointer, so logLine is used
        // in this branch only.
        if (!row.file) {
            EXPECT_FALSE(range) << "case: " << row.name;
            EXPECT_TRUE(Testing::logContains(row.logLine)) << "case: " << row.name;
            continue;
        }
        ASSERT_TRUE(range) << "case: " << row.name;
        EXPECT_EQ(range->path, path) << "case: " << row.name;
        EXPECT_EQ(row.body.substr(range->offset, range->length), *row.file) << "case: " << row.name;
    }
    Testing::removeTree(folder);
}

}  // namespace
}  // namespace quorbal::Engine::Test
