#include "storage_limits.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include <Poco/Data/Session.h>
#include <Poco/Data/Transaction.h>

#include "recognition_records.h"
#include "session_image_path.h"

namespace quorbal::Engine::Test {
namespace {

namespace fs = std::filesystem;
using namespace Poco::Data::Keywords;

// Rows read or changed per hold of the store lock: a feedback waits for one batch at most.
constexpr Poco::Int64 kBatch = 500;
// Rows of earlier versions (or set back from the refused ones) sized per pass, so that a migrated
// million does not stall the first pass; recordings bring their picture's size with them.
constexpr std::int64_t kSizedPerPass = 20000;

// The size of the agent's picture of the sid; 0 when there is none. Only "<sid>.jpg" of a queued
// recognition is one the agent wrote: the folder is the operator's and may hold other files.
Poco::Int64 pictureSize(const std::string& folder, const std::string& sid) {
    const auto path = sessionImagePath(folder, sid);
    if (!path) return 0;
    std::error_code error;
    if (!fs::is_regular_file(*path, error)) return 0;
    const auto bytes = fs::file_size(*path, error);
    return error ? 0 : static_cast<Poco::Int64>(bytes);
}

// Rows that gained or lost their picture, in one transaction.
void setPictureSizes(Poco::Data::Session& session, std::mutex& storeMutex, std::vector<Poco::Int64>& ids,
                     std::vector<Poco::Int64>& sizes, const char* statement) {
    if (ids.empty()) return;
    std::lock_guard<std::mutex> lock(storeMutex);
    Poco::Data::Transaction transaction(session);
    session << statement, use(sizes), use(ids), now;
    transaction.commit();
}

// Reads from the folder the picture sizes of the rows that do not know theirs (of an earlier version,
// set back from the refused ones, or recorded without a picture of their own: an earlier recording of
// the sid may have left one); the folder is read without the store lock.
void learnPictureSizes(Poco::Data::Session& session, std::mutex& storeMutex, const std::string& folder) {
    for (std::int64_t sized = 0; sized < kSizedPerPass;) {
        std::vector<Poco::Int64> ids;
        std::vector<std::string> sids;
        {
            std::lock_guard<std::mutex> lock(storeMutex);
            session << "SELECT id, sid FROM recognition_queue WHERE picture_bytes IS NULL ORDER BY id LIMIT ?",
                bind(kBatch), into(ids), into(sids), now;
        }
        if (ids.empty()) return;
        std::vector<Poco::Int64> sizes;
        for (const auto& sid : sids) sizes.push_back(pictureSize(folder, sid));
        // A delivery that sent the picture meanwhile has said so: its row is not sized again.
        setPictureSizes(session, storeMutex, ids, sizes,
                        "UPDATE recognition_queue SET picture_bytes = ? WHERE id = ? AND picture_bytes IS NULL");
        sized += static_cast<std::int64_t>(ids.size());
        if (static_cast<Poco::Int64>(ids.size()) < kBatch) return;
    }
}

QueueTotals totals(Poco::Data::Session& session, std::mutex& storeMutex) {
    std::lock_guard<std::mutex> lock(storeMutex);
    return selectQueueTotals(session);
}

struct PictureRow {
    Poco::Int64 id = 0;
    std::string sid;
    Poco::Int64 bytes = 0;
};

// The oldest pictures of the queue, past the first `skipped` (those that could not be removed).
std::vector<PictureRow> oldestPictures(Poco::Data::Session& session, std::mutex& storeMutex, Poco::Int64 skipped) {
    std::vector<Poco::Int64> ids;
    std::vector<std::string> sids;
    std::vector<Poco::Int64> sizes;
    {
        std::lock_guard<std::mutex> lock(storeMutex);
        session << "SELECT id, sid, picture_bytes FROM recognition_queue WHERE picture_bytes > 0 "
                   "ORDER BY created_at, id LIMIT ? OFFSET ?",
            bind(kBatch), bind(skipped), into(ids), into(sids), into(sizes), now;
    }
    std::vector<PictureRow> rows;
    for (std::size_t i = 0; i < ids.size(); ++i) rows.push_back({ids[i], sids[i], sizes[i]});
    return rows;
}

void dropOldestPictures(Poco::Data::Session& session, std::mutex& storeMutex, const std::string& folder,
                        std::int64_t maxBytes, const RemoveFile& removeFile, StorageDrops& drops) {
    if (maxBytes <= 0) return;
    std::int64_t total = totals(session, storeMutex).picture_bytes;
    Poco::Int64 skipped = 0;
    while (total > maxBytes) {
        const std::vector<PictureRow> rows = oldestPictures(session, storeMutex, skipped);
        if (rows.empty()) return;
        std::vector<Poco::Int64> gone;
        // Removed without the store lock. Only a second feedback for one of these sids, published meanwhile,
        // could lose its picture: its recognition then goes out without one, as when the limit drops it.
        for (const auto& row : rows) {
            if (total <= maxBytes) break;
            const auto path = sessionImagePath(folder, row.sid);
            std::error_code error;
            if (path && removeFile(*path)) {
                ++drops.pictures;
                drops.picture_bytes += static_cast<std::uint64_t>(row.bytes);
            } else if (path && fs::exists(*path, error)) {
                ++skipped;
                continue;
            }
            // Removed, or gone already (the operator's doing): either way its recognition goes without it.
            gone.push_back(row.id);
            total -= row.bytes;
        }
        std::vector<Poco::Int64> none(gone.size(), 0);
        setPictureSizes(session, storeMutex, gone, none,
                        "UPDATE recognition_queue SET picture_bytes = ? WHERE id = ? AND picture_bytes > 0");
    }
}

// The oldest queued recognitions beyond the count, removed in one transaction; their sids.
std::vector<std::string> deleteOldestRecognitions(Poco::Data::Session& session, std::mutex& storeMutex,
                                                  std::int64_t maxRows) {
    std::vector<std::string> sids;
    std::lock_guard<std::mutex> lock(storeMutex);
    Poco::Int64 excess = selectQueueTotals(session).recognitions - maxRows;
    if (excess <= 0) return sids;
    Poco::Data::Transaction transaction(session);
    session << "SELECT sid FROM recognition_queue ORDER BY created_at, id LIMIT ?", use(excess), into(sids), now;
    // The session keeps foreign keys on: the candidates go with their rows.
    session << "DELETE FROM recognition_queue WHERE id IN (SELECT id FROM recognition_queue ORDER BY created_at, id "
               "LIMIT ?)",
        use(excess), now;
    transaction.commit();
    return sids;
}

void dropOldestRecognitions(Poco::Data::Session& session, std::mutex& storeMutex, const std::string& folder,
                            std::int64_t maxRows, const RemoveFile& removeFile, StorageDrops& drops) {
    if (maxRows <= 0) return;
    const std::vector<std::string> sids = deleteOldestRecognitions(session, storeMutex, maxRows);
    drops.recognitions += sids.size();
    // Their pictures go after the lock: the delivery runs on this thread, and a recording writes new sids.
    for (const auto& sid : sids) {
        if (const auto path = sessionImagePath(folder, sid)) removeFile(*path);
    }
}

}  // namespace

void StorageCounters::add(const StorageDrops& drops) {
    std::lock_guard<std::mutex> lock(mutex_);
    totals_.pictures += drops.pictures;
    totals_.picture_bytes += drops.picture_bytes;
    totals_.recognitions += drops.recognitions;
    totals_.waiting_pictures = drops.waiting_pictures;
    totals_.waiting_bytes = drops.waiting_bytes;
}

StorageDrops StorageCounters::totals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return totals_;
}

bool removeFromDisk(const std::string& path) {
    std::error_code error;
    return fs::remove(path, error);
}

StorageDrops enforceStorageLimits(Poco::Data::Session& session, std::mutex& storeMutex, const std::string& folder,
                                  const StorageLimits& limits, const RemoveFile& removeFile) {
    StorageDrops drops;
    learnPictureSizes(session, storeMutex, folder);
    dropOldestPictures(session, storeMutex, folder, limits.max_picture_bytes, removeFile, drops);
    dropOldestRecognitions(session, storeMutex, folder, limits.max_queued_recognitions, removeFile, drops);
    const QueueTotals left = totals(session, storeMutex);
    drops.waiting_pictures = static_cast<std::uint64_t>(left.pictures);
    drops.waiting_bytes = static_cast<std::uint64_t>(left.picture_bytes);
    return drops;
}

}  // namespace quorbal::Engine::Test
