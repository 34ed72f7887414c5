/*
 * Exercises two openers that refuse to follow a symbolic link, one creating or replacing a file
 * for writing and one reading. Each test gets its own scratch folder, removed afterwards. The
 * first test takes a single path through creation, replacement and reading back. The second puts
 * links, a FIFO and a directory where a file is expected, and checks for a null stream and a fixed
 * error text from both openers.
 */
#include "platform.h"

#include <filesystem>
#include <istream>
#include <iterator>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "temp_home.h"

namespace {

using quorbal::Testing::readFile;
using quorbal::Testing::writeFile;

class NoFollowTest : public ::testing::Test {
protected:
    void SetUp() override { folder_ = quorbal::Testing::makeScratchFolder("nofollow"); }
    void TearDown() override { quorbal::Testing::removeTree(folder_); }
    std::string folder_;
};

TEST_F(NoFollowTest, WritingMakesAPrivateFileOrReplacesARegularOne) {
    const std::string fresh = folder_ + "/fresh.jpg";
    std::string error;
    auto out = quorbal::Platform::openPrivateNoFollow(fresh, error);
    ASSERT_NE(out, nullptr) << error;
    *out << "picture";
    // Closing the stream flushes it, so the bytes are in the file before it is read back.
    out.reset();
    EXPECT_EQ(readFile(fresh), "picture");
    struct stat info {};
    ASSERT_EQ(stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    out = quorbal::Platform::openPrivateNoFollow(fresh, error);
    ASSERT_NE(out, nullptr) << error;
    *out << "new";
    out.reset();
    // Shorter than "picture" on purpose: without truncation the file would read "newture".
    EXPECT_EQ(readFile(fresh), "new");

    auto in = quorbal::Platform::openReadNoFollow(fresh, error);
    ASSERT_NE(in, nullptr) << error;
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*in), {}), "new");
}

TEST_F(NoFollowTest, AnythingButARegularFileInThePlaceIsRefused) {
    const std::string target = folder_ + "/target.txt";
    writeFile(target, "kept");
    const std::string link = folder_ + "/link.jpg";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const std::string dangling = folder_ + "/dangling.jpg";
    // The target does not exist: an opener that followed the link while creating would make it,
    // which the last check would notice.
    ASSERT_EQ(symlink((folder_ + "/created-through-link").c_str(), dangling.c_str()), 0);
    const std::string fifo = folder_ + "/fifo.jpg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = folder_ + "/dir.jpg";
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);

    struct Row {
        const char* name;
        std::string path;
        std::string error;  // when opened for writing
        std::string readError;
    };
    const Row rows[] = {
        {"link to a file", link, "a symbolic link stands in its place", "a symbolic link stands in its place"},
        {"link to nothing", dangling, "a symbolic link stands in its place", "a symbolic link stands in its place"},
        {"FIFO without a reader", fifo, "No such device or address", "not a regular file"},
        {"directory", directory, "Is a directory", "not a regular file"},
    };
    for (const Row& row : rows) {
        std::string error;
        EXPECT_EQ(quorbal::Platform::openPrivateNoFollow(row.path, error), nullptr) << "case: " << row.name;
        EXPECT_EQ(error, row.error) << "case: " << row.name;
        // Cleared so that the write's message cannot pass for the read's.
        error.clear();
        EXPECT_EQ(quorbal::Platform::openReadNoFollow(row.path, error), nullptr) << "case: " << row.name;
        EXPECT_EQ(error, row.readError) << "case: " << row.name;
    }
    // A write that followed the link could have emptied the target before failing.
    EXPECT_EQ(readFile(target), "kept");
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/created-through-link"));
}

}  // namespace
