/*
 * Checks what the file system on a PowerCutMount holds after its power is cut. Steps performs
 * plain file operations below the mount and reads the result back as a map from path to content,
 * so a whole tree compares in one line. A table of cases runs through one loop: build a synced
 * state, do something more, cut, compare. Further tests cover a cut in the middle of a write, a
 * process still writing when the cut comes, and an fsync that reports failure. The fixture skips
 * them all where no mount can be made.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "child_process.h"
#include "power_cut_mount.h"

using namespace quorbal::Testing;

namespace {

// File system steps on paths relative to the mount; each fails the test when the call fails.
class Steps {
public:
    explicit Steps(std::string root) : root_(std::move(root)) {}

    // A negative offset appends; any other writes at that place. O_APPEND is set only for
    // appending, since on Linux pwrite() on such a descriptor ignores its offset and writes at the
    // end. Nothing truncates the file, so a shorter write at 0 leaves the old tail. With sync the
    // bytes are flushed, but the name of a new file still needs syncFolder().
    void write(const std::string& name, const std::string& bytes, off_t offset = -1, bool sync = false) const {
        const int fd = open(at(name).c_str(), O_WRONLY | O_CREAT | (offset < 0 ? O_APPEND : 0), 0644);
        // A fatal assertion returns from this method only. The caller goes on with its next step,
        // though the test is already marked as failed.
        ASSERT_GE(fd, 0) << name;
        const ssize_t written = offset < 0 ? ::write(fd, bytes.data(), bytes.size())
                                           : pwrite(fd, bytes.data(), bytes.size(), offset);
        EXPECT_EQ(written, static_cast<ssize_t>(bytes.size())) << name;
        if (sync) {
            EXPECT_EQ(fsync(fd), 0) << name;
        }
        close(fd);
    }
    // Writes from offset 0, so on an existing file it replaces the leading bytes and not the whole
    // content. With empty bytes it creates an empty file and syncs that.
    void syncedWrite(const std::string& name, const std::string& bytes) const { write(name, bytes, 0, true); }
    // The leading :: picks the system call; without it the name would find this member. The same
    // holds for the methods below.
    void truncate(const std::string& name, off_t size) const { ASSERT_EQ(::truncate(at(name).c_str(), size), 0); }
    void rename(const std::string& from, const std::string& to) const {
        ASSERT_EQ(::rename(at(from).c_str(), at(to).c_str()), 0) << from << " -> " << to;
    }
    void unlink(const std::string& name) const { ASSERT_EQ(::unlink(at(name).c_str()), 0) << name; }
    void link(const std::string& from, const std::string& to) const {
        ASSERT_EQ(::link(at(from).c_str(), at(to).c_str()), 0);
    }
    void mkdir(const std::string& name) const { ASSERT_EQ(::mkdir(at(name).c_str(), 0755), 0) << name; }
    // Syncing a folder makes its entries durable: names added, removed or renamed in it. It covers
    // neither the bytes of its files nor the entries of its subfolders. The default "." is the
    // root of the mount.
    void syncFolder(const std::string& name = ".") const {
        const int fd = open(at(name).c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0) << name;
        EXPECT_EQ(fsync(fd), 0) << name;
        close(fd);
    }

    // Every file under the root with its content; folders as "name/".
    std::map<std::string, std::string> tree() const {
        std::map<std::string, std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
            const std::string name = entry.path().lexically_relative(root_).string();
            if (entry.is_directory()) {
                // The slash keeps an empty folder visible in the comparison and apart from an
                // empty file, which also maps to an empty string.
                found[name + "/"] = "";
            } else {
                std::string content;
                const int fd = open(entry.path().c_str(), O_RDONLY);
                char buffer[4096];
                // A file that cannot be opened skips the loop and is listed with empty content, so
                // its name still takes part in the comparison.
                for (ssize_t got; fd >= 0 && (got = read(fd, buffer, sizeof buffer)) > 0;) content.append(buffer, got);
                if (fd >= 0) close(fd);
                found[name] = content;
            }
        }
        return found;
    }

private:
    std::string at(const std::string& name) const { return root_ + "/" + name; }
    std::string root_;
};

using Tree = std::map<std::string, std::string>;

// One scenario of the table. The tree in survives is the full one expected after the cut, so an
// extra entry fails the comparison just as a missing one does.
struct CutCase {
    const char* name;
    std::function<void(const Steps&)> durable;  // the state the disk holds, every part synced
    std::function<void(const Steps&)> then;     // what follows before the power goes
    Tree survives;
};

// 8292 bytes: two full blocks of 4096 and 100 bytes of a third. A write at offset 5000 lands 904
// bytes into the second block, and an append lands in the third. It has to be defined before
// kCases, which copies it while being initialized.
const std::string kBlocks = std::string(4096, 'a') + std::string(4096, 'b') + std::string(100, 'c');

// Two synced folders, "from" holding a synced file: where the moves between folders start.
void aFileInFromBesideTo(const Steps& s) {
    s.mkdir("from");
    s.mkdir("to");
    // Keeps the names of the two folders; the entry "f" needs the sync of "from" below. Without
    // either one something would stay pending, and the case would stop before its second half.
    s.syncFolder();
    s.syncedWrite("from/f", "x");
    s.syncFolder("from");
}

// Several cases come in pairs that differ by a single sync, such as the rename with and without
// syncFolder(), so the result shows what that sync is worth. Where the first step is empty, the
// case starts from an empty mount.
const CutCase kCases[] = {
    {"write without sync is gone", [](const Steps& s) { s.syncedWrite("f", ""); s.syncFolder(); },
     [](const Steps& s) { s.write("f", "written"); }, {{"f", ""}}},
    {"write with sync is kept", [](const Steps& s) { s.syncedWrite("f", ""); s.syncFolder(); },
     [](const Steps& s) { s.write("f", "written", 0, true); }, {{"f", "written"}}},
    {"overwrite inside the second block comes undone",
     [](const Steps& s) { s.syncedWrite("f", kBlocks); s.syncFolder(); },
     [](const Steps& s) { s.write("f", "XYZ", 5000); s.write("f", "tail"); }, {{"f", kBlocks}}},
    {"truncate without sync comes undone", [](const Steps& s) { s.syncedWrite("f", kBlocks); s.syncFolder(); },
     [](const Steps& s) { s.truncate("f", 10); s.write("f", "new"); }, {{"f", kBlocks}}},
    {"only the synced file keeps its bytes",
     [](const Steps& s) { s.syncedWrite("a", "1"); s.syncedWrite("b", "1"); s.syncFolder(); },
     [](const Steps& s) { s.write("a", "2", 0, true); s.write("b", "2", 0); }, {{"a", "2"}, {"b", "1"}}},
    {"a new file synced but not its folder is gone", [](const Steps&) {},
     [](const Steps& s) { s.syncedWrite("f", "bytes"); }, {}},
    {"a new file in a synced folder keeps its name, not its bytes", [](const Steps&) {},
     [](const Steps& s) { s.write("f", "bytes"); s.syncFolder(); }, {{"f", ""}}},
    {"rename without folder sync: the old name",
     [](const Steps& s) { s.syncedWrite("old", "x"); s.syncFolder(); }, [](const Steps& s) { s.rename("old", "new"); },
     {{"old", "x"}}},
    {"rename with folder sync: the new name", [](const Steps& s) { s.syncedWrite("old", "x"); s.syncFolder(); },
     [](const Steps& s) { s.rename("old", "new"); s.syncFolder(); }, {{"new", "x"}}},
    {"rename over a file without folder sync: both as they were",
     [](const Steps& s) { s.syncedWrite("a", "A"); s.syncedWrite("b", "B"); s.syncFolder(); },
     [](const Steps& s) { s.rename("a", "b"); }, {{"a", "A"}, {"b", "B"}}},
    {"the write-sync-rename-sync road keeps the new picture",
     [](const Steps& s) { s.syncedWrite("p.jpg", "old"); s.syncFolder(); },
     [](const Steps& s) {
         // The new bytes are synced under the temporary name first. Without that, the folder sync
         // could keep the name p.jpg with none of the new bytes behind it, as the case of the
         // unsynced new file shows.
         s.syncedWrite("p.jpg.part", "new");
         s.rename("p.jpg.part", "p.jpg");
         s.syncFolder();
     },
     {{"p.jpg", "new"}}},
    {"unlink without folder sync: still there", [](const Steps& s) { s.syncedWrite("f", "x"); s.syncFolder(); },
     [](const Steps& s) { s.unlink("f"); }, {{"f", "x"}}},
    {"unlink with folder sync: gone", [](const Steps& s) { s.syncedWrite("f", "x"); s.syncFolder(); },
     [](const Steps& s) { s.unlink("f"); s.syncFolder(); }, {}},
    {"unlink then a new file of the same name, nothing synced",
     [](const Steps& s) { s.syncedWrite("f", "old"); s.syncFolder(); },
     [](const Steps& s) { s.unlink("f"); s.syncedWrite("f", "new"); }, {{"f", "old"}}},
    {"a new folder whose parent was not synced goes with what it holds", [](const Steps&) {},
     [](const Steps& s) {
         // The file and its entry in "d" are synced, but the entry "d" in the root is not, so
         // after the cut nothing leads to them.
         s.mkdir("d");
         s.syncedWrite("d/f", "x");
         s.syncFolder("d");
     },
     {}},
    {"a new folder with its parent synced stays", [](const Steps&) {},
     [](const Steps& s) {
         s.mkdir("d");
         // Syncing the root before the file exists is enough, since "f" is an entry of "d" and not
         // of the root.
         s.syncFolder();
         s.syncedWrite("d/f", "x");
         s.syncFolder("d");
     },
     {{"d/", ""}, {"d/f", "x"}}},
    {"a move between folders with only the target synced comes undone",
     aFileInFromBesideTo,
     [](const Steps& s) { s.rename("from/f", "to/f"); s.syncFolder("to"); },
     {{"from/", ""}, {"to/", ""}, {"from/f", "x"}}},
    {"a move between folders with both synced stays",
     aFileInFromBesideTo,
     [](const Steps& s) { s.rename("from/f", "to/f"); s.syncFolder("to"); s.syncFolder("from"); },
     {{"from/", ""}, {"to/", ""}, {"to/f", "x"}}},
    {"a hard link without folder sync is gone", [](const Steps& s) { s.syncedWrite("f", "x"); s.syncFolder(); },
     [](const Steps& s) { s.link("f", "f.sending"); }, {{"f", "x"}}},
};

class PowerCutFs : public testing::Test {
protected:
    // GTEST_SKIP() in SetUp() keeps the test body from running, so no mount is tried where it
    // cannot work. An empty text from unavailable() means that mounts can be used.
    void SetUp() override {
        const std::string why = PowerCutMount::unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
    }
};

}  // namespace

// What a disk keeps through a power cut: file bytes only once that file is synced, folder entries
// only once that folder is synced.
TEST_F(PowerCutFs, ACutKeepsExactlyWhatWasSynced) {
    for (const auto& cutCase : kCases) {
        SCOPED_TRACE(cutCase.name);
        // A new mount for each case, so no file or pending write carries over to the next.
        PowerCutMount mount;
        const Steps steps(mount.path());
        cutCase.durable(steps);
        // Confirms that the first half left nothing unsynced. Otherwise the cut could undo part of
        // the starting state, and the step under test would get the blame.
        ASSERT_EQ(mount.command("pending"), "pending files=0 entries=0");
        cutCase.then(steps);
        const std::string answer = mount.cut();
        EXPECT_NE(answer.find("conflicts=0"), std::string::npos) << answer;
        EXPECT_EQ(steps.tree(), cutCase.survives);
        // What survived is durable: a second cut changes nothing.
        mount.cut();
        EXPECT_EQ(steps.tree(), cutCase.survives);
    }
}

// A torn cut keeps a prefix of the last unsynced write, never more of it and never other bytes.
TEST_F(PowerCutFs, ATornCutKeepsAPrefixOfTheLastWrite) {
    const std::string written(20000, 'w');
    // Starts at the full length and keeps the smallest surviving piece over the six seeds.
    std::size_t shortest = written.size();
    for (unsigned seed = 1; seed <= 6; ++seed) {
        PowerCutMount mount(seed);
        const Steps steps(mount.path());
        steps.syncedWrite("f", "durable");
        steps.syncFolder();
        steps.write("f", written);
        // The first argument takes the process that ends with the cut, as in the next test; there
        // is none here, hence 0. The second asks for a torn cut.
        const std::string answer = mount.cut(0, true);
        const std::string content = steps.tree()["f"];
        // The 7 bytes of "durable" were synced and must be there. The assertion also guards
        // substr(7), which throws on a shorter string; a missing "f" reads as empty and stops
        // here.
        ASSERT_GE(content.size(), 7u) << answer;
        EXPECT_EQ(content.substr(0, 7), "durable");
        EXPECT_LT(content.size(), 7 + written.size()) << "the whole write survived";
        EXPECT_EQ(content.substr(7), written.substr(0, content.size() - 7));
        // The answer gives the length of the surviving piece: with 4103 bytes left, 4103 - 7 makes
        // it torn=4096.
        EXPECT_NE(answer.find("torn=" + std::to_string(content.size() - 7)), std::string::npos) << answer;
        shortest = std::min(shortest, content.size() - 7);
    }
    // At least one seed has to leave 19998 bytes or fewer, so a cut that merely drops the last
    // byte each time does not pass.
    EXPECT_LT(shortest, written.size() - 1);
}

// The process above the mount dies at the cut, and what it asks for afterwards never lands.
TEST_F(PowerCutFs, TheProcessAboveDiesAtTheCutAndWritesNothingAfter) {
    PowerCutMount mount;
    const Steps steps(mount.path());
    steps.syncedWrite("log", "");
    steps.syncFolder();
    // The shell opens the log anew for each line and does not sync it, so the lines are still
    // unsynced at the cut. The loop has no exit of its own.
    ChildProcess writer("/bin/sh", {"-c", "while :; do echo line >> '" + mount.path() + "/log'; done"});
    // Gives the shell time to write some lines, so that the cut finds a changed file.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string answer = mount.cut(writer.pid());
    // rfind() at position 0 tests for a prefix, so the answer may go on after it.
    EXPECT_EQ(answer.rfind("cut files=1", 0), 0u) << answer;
    const auto ended = writer.waitForExit(std::chrono::seconds(5));
    ASSERT_TRUE(ended.has_value());
    // waitForExit() reports death by a signal as the negative signal number. SIGKILL cannot be
    // caught, so the writer had no chance to finish anything.
    EXPECT_EQ(*ended, -SIGKILL);
    // The empty log was synced together with its name, so the file remains while the lines are
    // gone.
    EXPECT_EQ(steps.tree(), (Tree{{"log", ""}}));
}

// A failed fsync is a failed flush: the kernel counts the pages clean, so a second fsync that succeeds
// makes nothing of them durable.
TEST_F(PowerCutFs, AFailedSyncIsNotMendedByTheNextOne) {
    PowerCutMount mount;
    const Steps steps(mount.path());
    steps.syncedWrite("f", "old");
    steps.syncFolder();
    // Arms a single failure: the first fsync() below returns EIO and the second succeeds.
    EXPECT_EQ(mount.command("fail-sync 1"), "fail-sync 1");
    // Opened directly and not through Steps::write(), which expects fsync() to succeed and then
    // closes its descriptor; both syncs here have to go through the same one.
    const int fd = open((mount.path() + "/f").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // "new" is as long as "old" and covers it fully, so the content after the cut is plainly one
    // or the other.
    ASSERT_EQ(pwrite(fd, "new", 3, 0), 3);
    EXPECT_EQ(fsync(fd), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(fsync(fd), 0);
    close(fd);
    mount.cut();
    EXPECT_EQ(steps.tree(), (Tree{{"f", "old"}}));
}
