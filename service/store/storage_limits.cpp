#include "storage_limits.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <Poco/Data/Session.h>
#include <Poco/Data/Transaction.h>

#include "session_image_path.h"

namespace quorbal::Engine::Test {
namespace {

namespace fs = std::filesystem;
using namespace Poco::Data::Keywords;

struct Picture {
    fs::path path;
    fs::file_time_type written;
    std::uint64_t bytes = 0;
};

// The folder is the operator's choice and may hold other people's pictures: only "<sid>.jpg" of a
// queued recognition is one the agent wrote and may remove.
bool isOwnPicture(const fs::path& path, const std::unordered_set<std::string>& queuedSids) {
    return path.extension() == ".jpg" && queuedSids.count(path.stem().string()) > 0;
}

std::unordered_set<std::string> queuedSids(Poco::Data::Session& session, std::mutex& storeMutex) {
    std::vector<std::string> sids;
    std::lock_guard<std::mutex> lock(storeMutex);
    session << "SELECT sid FROM recognition_queue", into(sids), now;
    return {sids.begin(), sids.end()};
}

std::vector<Picture> listPictures(const std::string& folder, const std::unordered_set<std::string>& sids) {
    std::vector<Picture> pictures;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        std::error_code fileError;
        if (!isOwnPicture(entry->path(), sids) || !entry->is_regular_file(fileError)) continue;
        Picture picture{entry->path(), entry->last_write_time(fileError), entry->file_size(fileError)};
        if (!fileError) pictures.push_back(std::move(picture));
    }
    std::sort(pictures.begin(), pictures.end(), [](const Picture& a, const Picture& b) {
        return a.written != b.written ? a.written < b.written : a.path < b.path;
    });
    return pictures;
}

void dropOldestPictures(Poco::Data::Session& session, std::mutex& storeMutex, const std::string& folder,
                        std::int64_t maxBytes, const RemoveFile& removeFile, StorageDrops& drops) {
    // The folder is read without the store lock: recording may go on meanwhile.
    const std::vector<Picture> pictures = listPictures(folder, queuedSids(session, storeMutex));
    std::uint64_t total = 0;
    for (const auto& picture : pictures) total += picture.bytes;
    drops.waiting_pictures = pictures.size();
    drops.waiting_bytes = total;
    if (maxBytes <= 0) return;
    const auto limit = static_cast<std::uint64_t>(maxBytes);
    // Removed without the store lock. Only a second feedback for one of these sids, published meanwhile,
    // could lose its picture: its recognition then goes out without one, as when the limit drops it.
    for (const auto& picture : pictures) {
        if (total <= limit) break;
        if (!removeFile(picture.path.string())) continue;
        total -= picture.bytes;
        --drops.waiting_pictures;
        drops.waiting_bytes -= picture.bytes;
        ++drops.pictures;
        drops.picture_bytes += picture.bytes;
    }
}

// The oldest queued recognitions beyond the count, removed in one transaction; their sids.
std::vector<std::string> deleteOldestRecognitions(Poco::Data::Session& session, std::mutex& storeMutex,
                                                  std::int64_t maxRows) {
    std::vector<std::string> sids;
    std::lock_guard<std::mutex> lock(storeMutex);
    Poco::Int64 queued = 0;
    session << "SELECT COUNT(*) FROM recognition_queue", into(queued), now;
    Poco::Int64 excess = queued - maxRows;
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
        if (const auto path = sessionImagePath(folder, sid)) {
            std::error_code error;
            std::uint64_t bytes = fs::file_size(*path, error);
            if (error) bytes = 0;
            if (removeFile(*path) && drops.waiting_pictures > 0) {
                --drops.waiting_pictures;
                drops.waiting_bytes -= std::min<std::uint64_t>(drops.waiting_bytes, bytes);
            }
        }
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
    dropOldestPictures(session, storeMutex, folder, limits.max_picture_bytes, removeFile, drops);
    dropOldestRecognitions(session, storeMutex, folder, limits.max_queued_recognitions, removeFile, drops);
    return drops;
}

}  // namespace quorbal::Engine::Test
