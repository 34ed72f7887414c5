/*
 * Checks the POSIX side of the platform layer against the real file system and process: core dumps
 * turned off, private folders and files, and opening files without following links. The file tests
 * work in scratch folders or a temporary home and read back modes and contents, since a call
 * reporting success does not prove the result on disk. Refusals are checked from both sides, by
 * the returned failure and by the link's target staying as it was.
 */
#include "platform.h"

#include <cstdlib>
#include <filesystem>
#include <istream>
#include <iterator>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "data_folders.h"
#include "temp_home.h"

namespace {

using namespace quorbal;

// Uses lstat, so a link is reported as itself and not as its target. The value for a missing entry
// lies outside the 07777 mask and can't equal a real mode.
unsigned modeOf(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return 01000000;  // no such entry
    return info.st_mode & 07777;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own scratch
// folder.
class PlatformFilesTest : public ::testing::Test {
protected:
    void TearDown() override { Testing::removeTree(folder_); }
    std::string folder_ = Testing::makeScratchFolder("platform-files");
};

// The turning off is irreversible, so it runs in a child; the test process itself stays dumpable.
TEST(PlatformTest, CoreDumpsAreTurnedOff) {
    // Without this precondition a process that was never dumpable would pass the check in the
    // child for the wrong reason.
    ASSERT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1) << "a test process starts dumpable";
    EXPECT_EXIT(
        {
            const bool reported = Platform::disableCoreDumps();
            rlimit limit{};
            getrlimit(RLIMIT_CORE, &limit);
            const bool off =
                reported && prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 && limit.rlim_cur == 0 && limit.rlim_max == 0;
            std::_Exit(off ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(PlatformFilesTest, FoldersAreMadeAndKeptPrivate) {
    struct Row {
        const char* name;
        std::string path;
        int before;  // mode of the existing folder; -1: none yet
    };
    const Row rows[] = {
        {"new chain", folder_ + "/a/b/c", -1},
        {"open to everyone", folder_ + "/open", 0755},
        {"searchable by others", folder_ + "/search", 0711},
        {"already private", folder_ + "/private", 0700},
    };
    for (const Row& row : rows) {
        if (row.before >= 0) {
            ASSERT_EQ(mkdir(row.path.c_str(), 0700), 0) << "case: " << row.name;
            // The mode given to mkdir is cut by the umask, so chmod sets the exact starting mode.
            // Under a umask of 027, for example, 0755 would become 0750.
            ASSERT_EQ(chmod(row.path.c_str(), static_cast<mode_t>(row.before)), 0) << "case: " << row.name;
        }
        EXPECT_TRUE(Platform::makePrivateFolder(row.path)) << "case: " << row.name;
        EXPECT_EQ(modeOf(row.path), 0700u) << "case: " << row.name;
    }
    EXPECT_EQ(modeOf(folder_ + "/a"), 0700u) << "new parents are private too";

    // An existing entry of the wrong type must yield false, even though something does stand at
    // that path.
    Testing::writeFile(folder_ + "/file", "x");
    EXPECT_FALSE(Platform::makePrivateFolder(folder_ + "/file")) << "a file is no folder";
}

TEST_F(PlatformFilesTest, FilesAreMadeAndKeptPrivateWithTheirContent) {
    struct Row {
        const char* name;
        int before;  // mode of the existing file; -1: none yet
        std::string content;
    };
    // The content is compared after the call, so tightening a file's mode must not truncate it. A
    // missing file is created empty.
    const Row rows[] = {
        {"missing", -1, ""},
        {"readable by everyone", 0644, "SQLite format 3"},
        {"writable by the group", 0660, "data"},
        {"already private", 0600, "data"},
    };
    for (const Row& row : rows) {
        const std::string path = folder_ + "/" + row.name;
        if (row.before >= 0) {
            Testing::writeFile(path, row.content);
            ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(row.before)), 0) << "case: " << row.name;
        }
        EXPECT_TRUE(Platform::makePrivateFile(path)) << "case: " << row.name;
        EXPECT_EQ(modeOf(path), 0600u) << "case: " << row.name;
        EXPECT_EQ(Testing::readFile(path), row.content) << "case: " << row.name;
    }

    // A link in the file's place is refused and its target left alone.
    const std::string target = folder_ + "/target";
    Testing::writeFile(target, "other");
    // A wide mode on the target makes a followed link show: the target would then read 0600
    // instead of 0644.
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    ASSERT_EQ(symlink(target.c_str(), (folder_ + "/link").c_str()), 0);
    EXPECT_FALSE(Platform::makePrivateFile(folder_ + "/link"));
    EXPECT_EQ(modeOf(target), 0644u);
}

// Pictures of the station's sales are the user's alone when the agent makes their folder, whatever the
// umask it runs under; a folder the user made is left as it is.
TEST(DataFoldersTest, ThePictureFolderIsMadePrivate) {
    const Testing::TempHome home;
    // With 022 in force, a folder requested with 0777 would come out as 0755, so the 0700 expected
    // below can't be owed to a strict umask. The umask belongs to the whole process, which is why
    // the old one is kept and put back.
    const mode_t previous = umask(022);
    const std::string made = getImagesFolder();
    const std::string shared = home.path() + "/shared-pictures";
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    // An existing folder counts as success and keeps its mode, unlike with makePrivateFolder,
    // which tightens it.
    const bool madeShared = Platform::makeDirectories(shared, 0700);
    umask(previous);
    EXPECT_EQ(made, home.path() + "/Documents/QUORBAL/SightraAgent/images");
    // The parent folder is checked too, since private pictures in an open parent would still show
    // the folder's name.
    for (const std::string& folder : {made, home.path() + "/Documents/QUORBAL/SightraAgent"})
        EXPECT_EQ(modeOf(folder), 0700u) << folder;
    EXPECT_TRUE(madeShared);
    EXPECT_EQ(modeOf(shared), 0755u);
}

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
    // Destroying the stream flushes and closes it; before that the text may still sit in its
    // buffer and be missing from the file.
    out.reset();
    EXPECT_EQ(readFile(fresh), "picture");
    struct stat info {};
    ASSERT_EQ(stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    out = quorbal::Platform::openPrivateNoFollow(fresh, error);
    ASSERT_NE(out, nullptr) << error;
    *out << "new";
    out.reset();
    // The second text is shorter on purpose: had the old content not been cut off, "new" over
    // "picture" would read "newture".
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
    // An open that followed this link could create the missing target, which the last check of the
    // test rules out.
    ASSERT_EQ(symlink((folder_ + "/created-through-link").c_str(), dangling.c_str()), 0);
    const std::string fifo = folder_ + "/fifo.jpg";
    // Nobody reads from this FIFO, so a blocking open for writing would hang the test. A
    // non-blocking one fails at once with "No such device or address".
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = folder_ + "/dir.jpg";
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);

    struct Row {
        const char* name;
        std::string path;
        std::string error;  // when opened for writing
        std::string readError;
    };
    // The FIFO and the directory give different errors by direction. Opening them for writing
    // already fails in the system call, while opening them for reading can succeed, so there the
    // refusal comes from the check of the file type.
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
        // Cleared so that the message of the write attempt can't satisfy the read check; for the
        // two links both texts are the same.
        error.clear();
        EXPECT_EQ(quorbal::Platform::openReadNoFollow(row.path, error), nullptr) << "case: " << row.name;
        EXPECT_EQ(error, row.readError) << "case: " << row.name;
    }
    EXPECT_EQ(readFile(target), "kept");
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/created-through-link"));
}

}  // namespace
