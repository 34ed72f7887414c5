/*
 * Moves recognitions that the receiving server refused out of the queue into a store of their own,
 * drops the oldest beyond a count and puts them back on request. A recognition here is a queue
 * row, its candidates and a picture file named after the sid, and the tests check that these
 * travel together. The id stays the same on the way out and back, which lets a test follow one
 * recognition through both tables and lets it regain its place in the queue. Pictures move between
 * two folders, the second derived from the first.
 */
#include "rejected_recognitions.h"

#include <algorithm>
#include <filesystem>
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

class RejectedRecognitionsTest : public ::testing::Test {
protected:
    // The constructor body runs once all members are initialised, so images_ already holds its
    // path. The folder has to exist before queue() writes a picture into it.
    RejectedRecognitionsTest() { fs::create_directories(images_); }
    void TearDown() override { Testing::removeTree(folder_); }

    // A queued recognition with two candidates and a picture.
    std::int64_t queue(const std::string& sid) {
        // The name must be the sid plus ".jpg", by which the picture is found when its row moves.
        // The content differs per sid, so a test can tell whose picture arrived.
        Testing::writeFile(images_ + "/" + sid + ".jpg", "JPEG-" + sid);
        const std::int64_t id = insertRecognition(session_, sid, "scale", "top1", "42", "Fruit", "Apple", 1.25, 350);
        insertRecognitionValue(session_, "42", "Fruit", "Apple", 0.875, id, 1);
        insertRecognitionValue(session_, "43", "Fruit", "Pear", 0.125, id, 2);
        return id;
    }
    std::vector<std::string> rows(const std::string& sql) { return Testing::queryRows(session_, sql); }
    // Sorted by created_at and then by id, the order in which recognitions are taken for delivery.
    // Rows queued within the same second fall back on the id.
    std::vector<std::string> queued() { return rows("SELECT id || ' ' || sid FROM recognition_queue ORDER BY created_at, id"); }
    std::vector<std::string> rejectedSids() { return rows("SELECT sid FROM rejected_recognitions ORDER BY id"); }
    bool picture(const std::string& folder, const std::string& sid) { return fs::exists(folder + "/" + sid + ".jpg"); }

    // The four members build on each other from top to bottom: the picture folder lies in the
    // scratch folder, the rejected folder is derived from the picture folder, and the database is
    // opened in the scratch folder.
    std::string folder_ = Testing::makeScratchFolder("rejected-recognitions");
    std::string images_ = folder_ + "/images";
    std::string rejectedImages_ = rejectedPictureFolder(images_);
    Poco::Data::Session session_ = Testing::openMigratedDatabase(folder_);
};

TEST_F(RejectedRecognitionsTest, RefusedRowMovesWholeWithTheAnswerAndItsPictureGoesBeside) {
    const std::int64_t a = queue("a");
    const std::int64_t b = queue("b");
    // Has to be read before the rejection, which removes the row. Both timestamps are part of the
    // text, so the comparison below also proves that the move keeps the original times.
    const std::string queuedRow = rows("SELECT created_at || '|' || updated_at || '|' || sid || '|' || "
                                       "product_code || '|' || product_weight FROM recognition_queue WHERE id = " +
                                       std::to_string(a)).at(0);
    const std::string longBody(3000, 'x');
    // The return value counts older rejections dropped to stay within the last argument; one row
    // under a limit of 1000 drops none.
    EXPECT_EQ(rejectRecognition(session_, images_, a, {422, "Unprocessable Entity", longBody}, 1000), 0u);

    EXPECT_EQ(queued(), std::vector<std::string>{std::to_string(b) + " b"});
    // The candidates leave their table together with the queue row and live on as a JSON array in
    // the rejected row, here with two elements.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM recognition_values WHERE rid = " + std::to_string(a)),
              std::vector<std::string>{"0"});
    EXPECT_EQ(rows("SELECT id || '|' || created_at || '|' || updated_at || '|' || sid || '|' || product_code || '|' || "
                   "product_weight FROM rejected_recognitions"),
              std::vector<std::string>{std::to_string(a) + "|" + queuedRow});
    // The reply body of 3000 characters is cut to 1024 when stored, which bounds the size of a row
    // whatever the server sends.
    EXPECT_EQ(rows("SELECT http_status || ' ' || http_reason || ' ' || length(reply_body) FROM rejected_recognitions"),
              std::vector<std::string>{"422 Unprocessable Entity 1024"});
    EXPECT_EQ(rows("SELECT json_array_length(recognition_values) FROM rejected_recognitions"),
              std::vector<std::string>{"2"});
    EXPECT_FALSE(picture(images_, "a"));
    EXPECT_EQ(Testing::readFile(rejectedImages_ + "/a.jpg"), "JPEG-a");
    EXPECT_TRUE(picture(images_, "b"));

    const RejectedSummary summary = selectRejectedSummary(session_);
    EXPECT_EQ(summary.count, 1);
    EXPECT_EQ(summary.lastStatus, 422);
    EXPECT_EQ(summary.lastReason, "Unprocessable Entity");
    EXPECT_FALSE(summary.lastRejectedAt.empty());
    const auto listed = listRejected(session_, 10);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, a);
    EXPECT_EQ(listed[0].sid, "a");
    EXPECT_EQ(listed[0].productCode, 42);
    EXPECT_EQ(listed[0].replyBody, std::string(1024, 'x'));

    // An id that is not in the queue is neither an error nor a new rejection: the call returns 0
    // and the count stays at 1.
    EXPECT_EQ(rejectRecognition(session_, images_, 999999, {400, "Bad Request", ""}, 1000), 0u) << "gone already";
    EXPECT_EQ(selectRejectedSummary(session_).count, 1);
}

TEST_F(RejectedRecognitionsTest, OldestRejectionsBeyondTheCountGoWithTheirPictures) {
    for (const char* sid : {"a", "b", "c", "d"}) queue(sid);
    // Collected before the loop, because each rejection takes its row out of the queue.
    const auto ids = rows("SELECT id FROM recognition_queue ORDER BY id");
    std::uint64_t dropped = 0;
    // The limit is applied after each rejection. With 2 allowed, a and b drop nothing, c pushes
    // out a, and d pushes out b, which makes 2 in total.
    for (const auto& id : ids) dropped += rejectRecognition(session_, images_, std::stoll(id), {404, "Not Found", ""}, 2);
    EXPECT_EQ(dropped, 2u);
    EXPECT_EQ(rejectedSids(), (std::vector<std::string>{"c", "d"}));
    EXPECT_FALSE(picture(rejectedImages_, "a"));
    EXPECT_FALSE(picture(rejectedImages_, "b"));
    EXPECT_TRUE(picture(rejectedImages_, "c"));
    // A lower limit also applies to what is already stored: of c and d the older one goes.
    EXPECT_EQ(trimRejected(session_, images_, 1), 1u);
    EXPECT_EQ(rejectedSids(), std::vector<std::string>{"d"});
    EXPECT_EQ(trimRejected(session_, images_, 0), 0u) << "0: no limit";
}

TEST_F(RejectedRecognitionsTest, StorageLimitsNeverTouchTheRejectedPictures) {
    const std::int64_t a = queue("a");
    queue("b");
    rejectRecognition(session_, images_, a, {409, "Conflict", ""}, 1000);
    std::mutex storeMutex;
    // The picture of a has left the folder of waiting pictures, so even limits this small cost
    // only the picture of b, and the rejected row stays too.
    const StorageDrops drops = enforceStorageLimits(session_, storeMutex, images_, {1, 1});
    EXPECT_EQ(drops.pictures, 1u) << "b's picture, the only one waiting";
    EXPECT_TRUE(picture(rejectedImages_, "a"));
    EXPECT_EQ(rejectedSids(), std::vector<std::string>{"a"});
}

TEST_F(RejectedRecognitionsTest, RetryPutsRowsBackAtTheHeadInTheirOrderWithCandidatesAndPictures) {
    const std::int64_t a = queue("a");
    const std::int64_t b = queue("b");
    const std::int64_t c = queue("c");
    // The inner query sorts by rank, so the joined text can be compared before and after the round
    // trip. For a it reads "42:Apple:0.875:1,43:Pear:0.125:2".
    const std::string values = rows("SELECT group_concat(product_code || ':' || product_name || ':' || product_rate || "
                                    "':' || top, ',') FROM (SELECT * FROM recognition_values WHERE rid = " +
                                    std::to_string(a) + " ORDER BY top)").at(0);
    for (const std::int64_t id : {a, b}) rejectRecognition(session_, images_, id, {400, "Bad Request", "{}"}, 1000);
    // Queued after the two rejections, so that the retried rows have to get in front of c, which
    // was waiting all along, and of a newer row as well.
    const std::int64_t d = queue("d");
    ASSERT_EQ(queued(), (std::vector<std::string>{std::to_string(c) + " c", std::to_string(d) + " d"}));

    // The result lists the ids that were put back, so a caller can see that 12345 was not among
    // them.
    EXPECT_EQ(retryRejected(session_, images_, {b, 12345}), std::vector<std::int64_t>{b}) << "unknown ids skipped";
    EXPECT_EQ(rejectedSids(), std::vector<std::string>{"a"});
    EXPECT_EQ(retryRejected(session_, images_, {}), std::vector<std::int64_t>{a}) << "empty: all of them";
    // b returned before a, yet a stands first: rows come back under their old id and take their
    // old place, whatever the order of the retries.
    EXPECT_EQ(queued(), (std::vector<std::string>{std::to_string(a) + " a", std::to_string(b) + " b",
                                                  std::to_string(c) + " c", std::to_string(d) + " d"}));
    EXPECT_EQ(selectOldestRecognition(session_)->sid, "a");
    EXPECT_EQ(rows("SELECT group_concat(product_code || ':' || product_name || ':' || product_rate || ':' || top, "
                   "',') FROM (SELECT * FROM recognition_values WHERE rid = " + std::to_string(a) + " ORDER BY top)"),
              std::vector<std::string>{values});
    // The picture returns with its content to the folder from which it had been taken, and no copy
    // stays among the rejected ones.
    EXPECT_EQ(Testing::readFile(images_ + "/a.jpg"), "JPEG-a");
    EXPECT_TRUE(picture(images_, "b"));
    EXPECT_FALSE(picture(rejectedImages_, "a"));
    EXPECT_EQ(selectRejectedSummary(session_).count, 0);
    // With no rejections left, asking for all of them gives an empty list, not an error.
    EXPECT_TRUE(retryRejected(session_, images_, {}).empty());
}

}  // namespace
}  // namespace quorbal::Engine::Test
