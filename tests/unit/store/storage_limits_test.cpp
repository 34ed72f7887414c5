/*
 * Fills a scratch folder with pictures and a queue with recognitions of chosen sizes and ages,
 * runs one pass of the storage limits, and compares what is left on disk and in the queue with the
 * counts the pass returns. The fixture keeps a picture's file time in step with its row's creation
 * time, so both orders of age agree. Further tests cover files that do not belong to the queue,
 * the state of the store mutex during removals, and the summing of several passes.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/Data/Session.h>
#include <gtest/gtest.h>

#include "migrated_database.h"
#include "recognition_records.h"
#include "storage_limits.h"
#include "temp_home.h"

namespace quorbal::Engine::Test {
namespace {

namespace fs = std::filesystem;
using namespace Poco::Data::Keywords;

class StorageLimitsTest : public ::testing::Test {
protected:
    void TearDown() override { Testing::removeTree(folder_); }

    // A recognition queued `ageMinutes` ago with its picture of `bytes`, written then.
    std::int64_t queue(const std::string& sid, std::size_t bytes, int ageMinutes) {
        picture(sid, bytes, ageMinutes);
        const std::int64_t id = insertRecognition(session_, sid, "recognition", "top1", "1", "", "", 0, 0);
        // The insert takes no age, so the creation time is set back afterwards; an age of 40 binds
        // the SQLite modifier "-40 minutes".
        session_ << "UPDATE recognition_queue SET created_at = datetime('now', ?) WHERE id = ?",
            bind("-" + std::to_string(ageMinutes) + " minutes"), bind(id), now;
        return id;
    }
    // Called by itself, this leaves a file with no row in the queue, which is how a stranger's
    // picture is made.
    void picture(const std::string& sid, std::size_t bytes, int ageMinutes) {
        const std::string path = images_ + "/" + sid + ".jpg";
        Testing::writeFile(path, std::string(bytes, 'j'));
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(ageMinutes));
    }
    std::vector<std::string> pictures() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(images_)) names.push_back(entry.path().filename().string());
        // A directory is listed in no particular order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> queuedSids() { return Testing::queryRows(session_, "SELECT sid FROM recognition_queue ORDER BY id"); }

    std::string folder_ = Testing::makeScratchFolder("storage-limits");
    std::string images_ = folder_ + "/images";
    Poco::Data::Session session_ = Testing::openMigratedDatabase(folder_);
    std::mutex storeMutex_;
};

TEST_F(StorageLimitsTest, OldestPicturesGoFirstThenOldestRecognitionsWithTheirPictures) {
    // Listing a folder that does not exist throws, and the loop below lists this one before any
    // picture is written.
    fs::create_directories(images_);
    const struct {
        const char* name;
        // The largest number of queued recognitions, then the largest total of picture bytes; a
        // zero switches that limit off.
        StorageLimits limits;
        std::vector<std::string> pictures;  // left in the folder
        std::vector<std::string> queued;    // left in the queue, oldest first
        // Pictures, their bytes and recognitions dropped. A picture that goes with its recognition
        // is not counted as a dropped picture, hence two recognitions and no pictures for the
        // queue limit. With both limits, a, c and b go first, taking 1000 bytes to 400, and then
        // recognition a goes without a picture: 3, 600 and 1.
        StorageDrops drops;
    } cases[] = {
        {"within both limits", {5, 1000}, {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "notes.txt"}, {"a", "b", "c", "d"},
         {0, 0, 0}},
        {"no limits at all", {0, 0}, {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "notes.txt"}, {"a", "b", "c", "d"},
         {0, 0, 0}},
        // 100 + 200 + 300 + 400 bytes, queued a, c, b, d from the oldest: a and c make room for 700.
        {"pictures over their size", {0, 700}, {"b.jpg", "d.jpg", "notes.txt"}, {"a", "b", "c", "d"}, {2, 300, 0}},
        {"queue over its count", {2, 0}, {"b.jpg", "d.jpg", "notes.txt"}, {"b", "d"}, {0, 0, 2}},
        {"both", {3, 450}, {"d.jpg", "notes.txt"}, {"b", "c", "d"}, {3, 600, 1}},
    };
    for (const auto& row : cases) {
        session_ << "DELETE FROM recognition_queue", now;
        for (const auto& entry : fs::directory_iterator(images_)) fs::remove(entry.path());
        // Its 5000 bytes exceed every size limit in the table, so counting it would break even the
        // first case.
        Testing::writeFile(images_ + "/notes.txt", std::string(5000, 'n'));  // not a picture: never counted
        const std::int64_t oldest = queue("a", 100, 40);
        queue("b", 300, 20);
        // Inserted after b but made ten minutes older, so a pass that went by id instead of age
        // would drop b in its place.
        queue("c", 200, 30);
        queue("d", 400, 10);
        // Gives the first recognition to go a dependent row, for the check after the loop that no
        // value outlives its recognition.
        insertRecognitionValue(session_, "1", "", "", 0.5, oldest, 1);

        const StorageDrops drops = enforceStorageLimits(session_, storeMutex_, images_, row.limits);
        EXPECT_EQ(pictures(), row.pictures) << "case: " << row.name;
        EXPECT_EQ(queuedSids(), row.queued) << "case: " << row.name;
        EXPECT_EQ(drops.pictures, row.drops.pictures) << "case: " << row.name;
        EXPECT_EQ(drops.picture_bytes, row.drops.picture_bytes) << "case: " << row.name;
        EXPECT_EQ(drops.recognitions, row.drops.recognitions) << "case: " << row.name;
        // The pass also reports what is still waiting, and the folder is counted afresh to
        // compare: with b and d left, 2 pictures and 700 bytes.
        std::uint64_t left = 0;
        std::uint64_t leftBytes = 0;
        for (const auto& entry : fs::directory_iterator(images_)) {
            if (entry.path().extension() != ".jpg") continue;
            ++left;
            leftBytes += entry.file_size();
        }
        EXPECT_EQ(drops.waiting_pictures, left) << "case: " << row.name;
        EXPECT_EQ(drops.waiting_bytes, leftBytes) << "case: " << row.name;
    }
    // The candidates went with their rows.
    EXPECT_EQ(Testing::queryRows(session_, "SELECT COUNT(*) FROM recognition_values v LEFT JOIN recognition_queue q "
                                           "ON q.id = v.rid WHERE q.id IS NULL"),
              std::vector<std::string>{"0"});
}

// The queued pictures make 1200 KiB against a limit of 1024, so removing a is enough and leaves
// 800. If the unqueued ones counted, the total would be 2200 and holiday, the oldest, would be
// first to go.
TEST_F(StorageLimitsTest, OnlyTheAgentsOwnPicturesAreCountedOrRemoved) {
    fs::create_directories(images_);
    constexpr std::size_t kKiB = 1024;
    // Someone's pictures in a folder an operator pointed the agent at: older and larger than the agent's.
    picture("holiday", 900 * kKiB, 600);
    picture("unqueued-sid", 100 * kKiB, 500);
    Testing::writeFile(images_ + "/beach.JPG", std::string(10, 'b'));
    queue("a", 400 * kKiB, 40);
    queue("b", 400 * kKiB, 30);
    queue("c", 400 * kKiB, 20);

    const StorageDrops drops = enforceStorageLimits(session_, storeMutex_, images_, {0, 1024 * kKiB});
    EXPECT_EQ(pictures(), (std::vector<std::string>{"b.jpg", "beach.JPG", "c.jpg", "holiday.jpg", "unqueued-sid.jpg"}));
    EXPECT_EQ(drops.pictures, 1u);
    EXPECT_EQ(drops.picture_bytes, 400 * kKiB);
    EXPECT_EQ(queuedSids(), (std::vector<std::string>{"a", "b", "c"})) << "a is delivered without its picture";
}

// A pass removes its files with the store lock free, so that a feedback is never held behind a
// thousand removals: each removal probes the lock from another thread before it goes on.
TEST_F(StorageLimitsTest, FilesAreRemovedWithTheStoreLockFree) {
    fs::create_directories(images_);
    const struct {
        const char* name;
        StorageLimits limits;
        // Four pictures of 100 bytes must shrink to at most 150, or four recognitions to one;
        // either way three files go and d stays.
        std::size_t removals;
    } cases[] = {
        {"pictures over their size", {0, 150}, 3},
        {"queue over its count", {1, 0}, 3},
    };
    for (const auto& row : cases) {
        session_ << "DELETE FROM recognition_queue", now;
        for (const auto& entry : fs::directory_iterator(images_)) fs::remove(entry.path());
        queue("a", 100, 40);
        queue("b", 100, 30);
        queue("c", 100, 20);
        queue("d", 100, 10);
        std::vector<bool> lockFree;
        const RemoveFile probingRemoval = [&](const std::string& path) {
            // The probe needs its own thread, since try_lock is undefined for a thread that
            // already holds the mutex.
            lockFree.push_back(std::async(std::launch::async, [this] {
                                   if (!storeMutex_.try_lock()) return false;
                                   storeMutex_.unlock();
                                   return true;
                               }).get());
            return removeFromDisk(path);
        };
        enforceStorageLimits(session_, storeMutex_, images_, row.limits, probingRemoval);
        // One entry is recorded per removal, so this checks the number of removals as well as the
        // lock at each.
        EXPECT_EQ(lockFree, std::vector<bool>(row.removals, true)) << "case: " << row.name;
        EXPECT_EQ(pictures(), std::vector<std::string>{"d.jpg"}) << "case: " << row.name;
    }
}

// The second pass dropped no pictures, so those totals stay at 1 and 10 while recognitions go from
// 2 to 5.
TEST_F(StorageLimitsTest, CountersAddUpEveryDrop) {
    StorageCounters counters;
    counters.add({1, 10, 2});
    counters.add({0, 0, 3});
    const StorageDrops totals = counters.totals();
    EXPECT_EQ(totals.pictures, 1u);
    EXPECT_EQ(totals.picture_bytes, 10u);
    EXPECT_EQ(totals.recognitions, 5u);
}

}  // namespace
}  // namespace quorbal::Engine::Test
