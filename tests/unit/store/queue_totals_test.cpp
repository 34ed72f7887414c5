#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <Poco/Data/Session.h>
#include <Poco/Data/Transaction.h>
#include <gtest/gtest.h>

#include "agent_migrations.h"
#include "migrated_database.h"
#include "migration_runner.h"
#include "recognition_records.h"
#include "rejected_recognitions.h"
#include "storage_limits.h"
#include "temp_home.h"

namespace quorbal::Engine::Test {
namespace {

namespace fs = std::filesystem;
using namespace Poco::Data::Keywords;

// The queue's running totals against what walking its rows and the folder gives, after every kind of change.
class QueueTotalsTest : public ::testing::Test {
protected:
    void TearDown() override { Testing::removeTree(folder_); }

    // A recording: the picture in place (none for 0 bytes), then the row.
    std::int64_t record(const std::string& sid, std::size_t pictureBytes) {
        if (pictureBytes > 0) Testing::writeFile(images_ + "/" + sid + ".jpg", std::string(pictureBytes, 'p'));
        return insertRecognition(session_, sid, "recognition", "top1", "1", "", "", 0, 0);
    }
    // A recording that put its picture in place and brings its size (none: the camera gave none).
    std::int64_t recordSized(const std::string& sid, std::optional<std::size_t> pictureBytes) {
        if (!pictureBytes)
            return insertRecognition(session_, sid, "recognition", "top1", "1", "", "", 0, 0, std::nullopt);
        Testing::writeFile(images_ + "/" + sid + ".jpg", std::string(*pictureBytes, 'p'));
        return insertRecognition(session_, sid, "recognition", "top1", "1", "", "", 0, 0,
                                 static_cast<std::int64_t>(*pictureBytes));
    }
    StorageDrops pass(StorageLimits limits = {0, 0}) {
        return enforceStorageLimits(session_, storeMutex_, images_, limits);
    }
    // The totals, which must equal both a walk of the rows and, once a pass has sized them, of the folder.
    void expectTotals(std::int64_t recognitions, std::int64_t pictures, std::int64_t bytes, const std::string& step) {
        const QueueTotals totals = selectQueueTotals(session_);
        EXPECT_EQ(totals.recognitions, recognitions) << "step: " << step;
        EXPECT_EQ(totals.pictures, pictures) << "step: " << step;
        EXPECT_EQ(totals.picture_bytes, bytes) << "step: " << step;
        EXPECT_EQ(Testing::queryRows(session_, "SELECT COUNT(*), TOTAL(picture_bytes > 0), TOTAL(picture_bytes) "
                                               "FROM recognition_queue"),
                  std::vector<std::string>{std::to_string(totals.recognitions) + "|" + std::to_string(totals.pictures) +
                                           ".0|" + std::to_string(totals.picture_bytes) + ".0"})
            << "step: " << step;
    }
    void expectFolder(std::int64_t pictures, std::int64_t bytes, const std::string& step) {
        std::int64_t count = 0;
        std::int64_t size = 0;
        for (const auto& entry : fs::directory_iterator(images_)) {
            if (entry.path().extension() != ".jpg") continue;
            ++count;
            size += static_cast<std::int64_t>(entry.file_size());
        }
        EXPECT_EQ(count, pictures) << "step: " << step;
        EXPECT_EQ(size, bytes) << "step: " << step;
    }

    std::string folder_ = Testing::makeScratchFolder("queue-totals");
    std::string images_ = folder_ + "/images";
    Poco::Data::Session session_ = Testing::openMigratedDatabase(folder_);
    std::mutex storeMutex_;
};

TEST_F(QueueTotalsTest, FollowRecordingsDeliveriesDropsRefusalsAndRollbacks) {
    fs::create_directories(images_);
    expectTotals(0, 0, 0, "empty");
    const std::int64_t a = record("a", 100);
    record("b", 200);
    record("c", 0);
    const std::int64_t d = record("d", 300);
    expectTotals(4, 0, 0, "recorded: sizes not read yet");
    StorageDrops drops = pass();
    expectTotals(4, 3, 600, "a pass read the sizes");
    EXPECT_EQ(drops.waiting_pictures, 3u);
    EXPECT_EQ(drops.waiting_bytes, 600u);
    expectFolder(3, 600, "a pass read the sizes");

    updateRecognitionImageUrl(session_, "https://storage/a.jpg", a);
    fs::remove(images_ + "/a.jpg");  // as the delivery does once the URL is stored
    expectTotals(4, 2, 500, "a's picture uploaded");
    deleteRecognition(session_, a);
    expectTotals(3, 2, 500, "a delivered");

    // The camera repeats a sid: the new picture replaces the file, which counts once.
    record("b", 250);
    pass();
    expectTotals(4, 2, 550, "b recorded again");

    {
        Poco::Data::Transaction transaction(session_);
        record("e", 0);
        session_ << "UPDATE recognition_queue SET picture_bytes = 0 WHERE id = ?", bind(d), now;
        transaction.rollback();
    }
    expectTotals(4, 2, 550, "rolled back");

    drops = pass({0, 300});
    expectTotals(4, 1, 250, "d's picture dropped, the oldest");
    EXPECT_EQ(drops.pictures, 1u);
    EXPECT_EQ(drops.picture_bytes, 300u);
    expectFolder(1, 250, "d's picture dropped, the oldest");

    // b's first row goes with b.jpg, the picture of its second.
    drops = pass({2, 0});
    EXPECT_EQ(drops.recognitions, 2u);
    expectTotals(2, 0, 0, "the oldest two dropped");
    expectFolder(0, 0, "the oldest two dropped");

    const std::int64_t f = record("f", 120);
    pass();
    expectTotals(3, 1, 120, "f recorded");
    rejectRecognition(session_, images_, f, Refusal{422, "Unprocessable", ""}, 10);
    expectTotals(2, 0, 0, "f refused, its picture set aside with it");
    retryRejected(session_, images_, {f});
    expectTotals(3, 0, 0, "f back in the queue");
    pass();
    expectTotals(3, 1, 120, "f's picture counted again");

    // A picture sent with one row of its sid was the file of them all.
    const std::int64_t g = record("g", 90);
    record("g", 60);
    pass();
    expectTotals(5, 2, 180, "g recorded twice");
    updateRecognitionImageUrl(session_, "https://storage/g.jpg", g);
    fs::remove(images_ + "/g.jpg");  // as the delivery does once the URL is stored
    expectTotals(5, 1, 120, "g's picture sent with its first row");
    expectFolder(1, 120, "g's picture sent with its first row");
}

// Recordings that bring their picture's size are counted at once; the pass reads only the rows that
// came without one, and the folder's pictures count once whichever row knows them.
TEST_F(QueueTotalsTest, RecordingsThatBringTheirPictureSizeCountItAtOnce) {
    fs::create_directories(images_);
    const struct {
        const char* step;
        const char* sid;
        std::optional<std::size_t> bytes;
        std::int64_t recognitions, pictures, pictureBytes;  // before the pass that follows
        std::int64_t passedPictures, passedBytes;           // after it
    } steps[] = {
        {"a recorded with its picture", "a", 100, 1, 1, 100, 1, 100},
        {"a recorded again, its new picture replaces the file", "a", 150, 2, 1, 150, 1, 150},
        {"b recorded, the camera gave no picture", "b", std::nullopt, 3, 1, 150, 1, 150},
        {"a recorded without a picture of its own: a.jpg is still the earlier one's", "a", std::nullopt, 4, 1, 150, 1,
         150},
        {"c recorded with its picture", "c", 70, 5, 2, 220, 2, 220},
    };
    for (const auto& step : steps) {
        recordSized(step.sid, step.bytes);
        expectTotals(step.recognitions, step.pictures, step.pictureBytes, step.step);
        pass();
        expectTotals(step.recognitions, step.passedPictures, step.passedBytes, std::string(step.step) + ", passed");
        expectFolder(step.passedPictures, step.passedBytes, std::string(step.step) + ", passed");
    }
    EXPECT_EQ(Testing::queryRows(session_, "SELECT COUNT(*) FROM recognition_queue WHERE picture_bytes IS NULL"),
              std::vector<std::string>{"0"});

    const StorageDrops drops = pass({0, 100});
    EXPECT_EQ(drops.pictures, 1u);
    EXPECT_EQ(drops.picture_bytes, 150u);
    expectTotals(5, 1, 70, "a's picture dropped, the oldest");
    expectFolder(1, 70, "a's picture dropped, the oldest");
}

// A database of an earlier version, with recognitions queued and their pictures waiting, gets its totals
// from the migration (the count) and the next pass (the pictures).
TEST_F(QueueTotalsTest, AnEarlierVersionsQueueIsCountedWhenMigrated) {
    fs::create_directories(images_);
    session_ << "DROP TRIGGER recognition_queue_totals_insert; DROP TRIGGER recognition_queue_totals_delete; "
                "DROP TRIGGER recognition_queue_totals_picture; DROP TRIGGER recognition_queue_one_picture_per_sid; "
                "DROP TRIGGER recognition_queue_picture_sent; "
                "DROP INDEX recognition_queue_pictures_by_age; DROP INDEX recognition_queue_unsized; "
                "DROP TABLE recognition_queue_totals; ALTER TABLE recognition_queue DROP COLUMN picture_bytes; "
                "DELETE FROM migrations WHERE name = 'db_queue_totals'",
        now;
    // Queued as that version did, which knew nothing of the pictures' sizes.
    for (const std::string sid : {"old1", "old2", "old3"}) {
        if (sid != "old2") Testing::writeFile(images_ + "/" + sid + ".jpg", std::string(700, 'p'));
        session_ << "INSERT INTO recognition_queue (created_at, updated_at, sid, method_of_selection, "
                    "position_relevance, product_code, product_category, product_name, product_weight, "
                    "response_time_ms) VALUES (CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, ?, 'recognition', 'top1', '1', "
                    "'', '', 0, 0)",
            useRef(sid), now;
    }

    MigrationRunner runner(session_);
    addAgentMigrations(runner, images_ + "/", "127.0.0.1");
    runner.run();
    expectTotals(3, 0, 0, "migrated");
    EXPECT_EQ(selectQueueSummary(session_).depth, 3);
    const StorageDrops drops = pass();
    expectTotals(3, 2, 1400, "after the first pass");
    EXPECT_EQ(drops.waiting_pictures, 2u);
    EXPECT_EQ(drops.waiting_bytes, 1400u);
}

}  // namespace
}  // namespace quorbal::Engine::Test
