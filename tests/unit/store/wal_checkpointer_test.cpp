#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <Poco/Data/Session.h>
#include <gtest/gtest.h>

#include "database.h"
#include "migrated_database.h"
#include "temp_home.h"
#include "wal_checkpointer.h"

namespace quorbal::Engine::Test {
namespace {

using namespace Poco::Data::Keywords;

// A migrated database with a table to fill page by page.
struct Store {
    std::string folder = Testing::makeScratchFolder("wal-checkpointer");
    std::string path = folder + "/service.db";
    Poco::Data::Session writer = Testing::openMigratedDatabase(folder);
    std::mutex storeMutex;
    int pageSize = 0;

    Store() {
        writer << "CREATE TABLE filler (content BLOB)", now;
        writer << "PRAGMA page_size", into(pageSize), now;
    }
    ~Store() { Testing::removeTree(folder); }

    // One commit of about `pages` pages.
    void write(int pages) { writer << "INSERT INTO filler VALUES (zeroblob(?))", bind(pages * pageSize), now; }
    // The longest the log has been since it was made (it is reused from its start after a checkpoint).
    std::int64_t walFileFrames() const {
        const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(path + "-wal"));
        return (bytes - 32) / (pageSize + 24);
    }
    // Frames in the log now (checkpointing what it can, which is all while nothing else reads).
    int logFrames() {
        int busy = 0, log = 0, done = 0;
        writer << "PRAGMA wal_checkpoint(PASSIVE)", into(busy), into(log), into(done), now;
        return log;
    }
};

// The checkpoint runs while another thread holds the store lock (as a committing writer does), and the
// log begins again from its start with the next commit.
TEST(WalCheckpointer, CheckpointsWhileTheStoreLockIsHeld) {
    Store store;
    WalCheckpointer checkpointer(store.path, store.writer, store.storeMutex, {50, 100000});
    checkpointer.start();
    std::lock_guard<std::mutex> lock(store.storeMutex);
    const std::size_t before = checkpointer.passes();
    store.write(60);
    EXPECT_GT(checkpointer.awaitPassAfter(before), before);
    const WalCheckpointer::Pass pass = checkpointer.lastPass();
    EXPECT_GE(pass.logFrames, 60);
    EXPECT_EQ(pass.checkpointedFrames, pass.logFrames) << "the whole log is in the database file";
    store.write(1);
    EXPECT_LT(store.logFrames(), 10) << "the next commit reuses the log from its start";
}

// Past the wake, a commit wakes the checkpointer unless the latest pass saw a log this long less a step.
TEST(WalCheckpointer, WakesOnceTheLogGrewByAStepSinceTheLatestPass) {
    const WalCheckpointer::Settings settings{1000, 10000, 64};
    const struct {
        int frames;
        int framesAtLastPass;
        bool wakes;
    } cases[] = {
        {999, 0, false},    {1000, 0, true},     {1000, 1000, false}, {1063, 1000, false},
        {1064, 1000, true}, {1500, 1400, true},  {1463, 1400, false}, {999, 900, false},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(WalCheckpointer::wakes(settings, row.frames, row.framesAtLastPass), row.wakes)
            << row.frames << " frames, the latest pass saw " << row.framesAtLastPass;
    }
}

// A reader holding an old snapshot keeps a pass from finishing the log; the commits after it do not wake
// the checkpointer again until the log has grown by a step.
TEST(WalCheckpointer, CommitsAfterAnUnfinishedPassWaitForAStep) {
    Store store;
    // An empty log, so that nothing but the commits below can wake the checkpointer.
    store.writer << "PRAGMA wal_checkpoint(TRUNCATE)", now;
    WalCheckpointer checkpointer(store.path, store.writer, store.storeMutex, {50, 100000, 100});
    checkpointer.start();
    store.write(1);
    Poco::Data::Session reader = openReadingDatabase(store.path);
    int rows = 0;
    reader << "BEGIN", now;
    reader << "SELECT COUNT(*) FROM filler", into(rows), now;

    const std::size_t before = checkpointer.passes();
    store.write(60);
    const std::size_t unfinished = checkpointer.awaitPassAfter(before);
    const WalCheckpointer::Pass pass = checkpointer.lastPass();
    ASSERT_LT(pass.checkpointedFrames, pass.logFrames) << "the reader's snapshot holds the log";

    for (int commit = 0; commit < 10; ++commit) store.write(1);
    checkpointer.stop();
    EXPECT_EQ(checkpointer.passes(), unfinished + 1) << "only the final checkpoint after the unfinished one";
    reader << "COMMIT", now;
}

// Below the backstop the writer leaves the log alone (SQLite's own checkpoint would at 1000 pages);
// at the backstop it checkpoints itself.
TEST(WalCheckpointer, TheWriterCheckpointsOnlyAtTheBackstop) {
    Store store;
    // Never woken: only the writer could checkpoint.
    WalCheckpointer checkpointer(store.path, store.writer, store.storeMutex, {1000000, 1500});
    for (int commit = 0; commit < 12; ++commit) store.write(100);
    EXPECT_GE(store.walFileFrames(), 1200) << "the writer checkpointed below the backstop";
    for (int commit = 0; commit < 18; ++commit) store.write(100);
    EXPECT_LT(store.walFileFrames(), 1700) << "the log grew past the backstop";
    EXPECT_EQ(checkpointer.passes(), 0U);
}

// stop() checkpoints what the log holds, ends the thread and gives the writer SQLite's own checkpoint
// back, so the writer may outlive the checkpointer.
TEST(WalCheckpointer, StopCheckpointsOnceMoreAndGivesTheWriterItsOwnCheckpointBack) {
    Store store;
    auto checkpointer = std::make_unique<WalCheckpointer>(store.path, store.writer, store.storeMutex,
                                                          WalCheckpointer::Settings{1000, 100000});
    checkpointer->start();
    store.write(60);
    checkpointer->stop();
    EXPECT_EQ(checkpointer->passes(), 1U) << "only the final checkpoint: the log stayed below the wake";
    EXPECT_GE(checkpointer->lastPass().logFrames, 60);
    EXPECT_EQ(checkpointer->lastPass().checkpointedFrames, checkpointer->lastPass().logFrames);
    checkpointer->request();
    EXPECT_EQ(checkpointer->awaitPassAfter(1), 1U) << "no pass after stop";
    checkpointer.reset();
    for (int commit = 0; commit < 15; ++commit) store.write(100);
    EXPECT_LT(store.logFrames(), 1000) << "SQLite's automatic checkpoint is back";
}

// A database file that is no longer one is reported as damage, on the checkpointer's thread; a sound
// one is not.
TEST(WalCheckpointer, ReportsADamagedDatabase) {
    const struct {
        const char* name;
        bool damaged;
    } cases[] = {{"sound", false}, {"header overwritten", true}};
    for (const auto& row : cases) {
        Store store;
        store.write(5);
        store.writer << "PRAGMA wal_checkpoint(TRUNCATE)", now;
        if (row.damaged) {
            std::fstream file(store.path, std::ios::in | std::ios::out | std::ios::binary);
            file.write(std::string(100, 'x').data(), 100);
        }
        std::mutex reportMutex;
        std::optional<std::string> reported;
        WalCheckpointer checkpointer(store.path, store.writer, store.storeMutex);
        checkpointer.onDamage([&](const std::string& reason) {
            std::lock_guard<std::mutex> lock(reportMutex);
            reported = reason;
        });
        checkpointer.start();
        checkpointer.request();
        checkpointer.awaitPassAfter(0);
        checkpointer.stop();
        std::lock_guard<std::mutex> lock(reportMutex);
        EXPECT_EQ(reported.has_value(), row.damaged) << "case: " << row.name << ": " << reported.value_or("");
    }
}

}  // namespace
}  // namespace quorbal::Engine::Test
