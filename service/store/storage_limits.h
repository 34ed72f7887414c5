#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace Poco::Data {
class Session;
}

namespace quorbal::Engine::Test {

// How much a station keeps while its recognitions cannot be delivered. A limit of 0 or less is none.
struct StorageLimits {
    std::int64_t max_queued_recognitions = 100000;
    std::int64_t max_picture_bytes = std::int64_t{2048} * 1024 * 1024;
};

// What one enforcement dropped, or all of them together.
struct StorageDrops {
    std::uint64_t pictures = 0;       // pictures removed to bring the folder within its size
    std::uint64_t picture_bytes = 0;  // their size
    std::uint64_t recognitions = 0;   // queued recognitions removed (their pictures with them)
    // The pictures of queued recognitions afterwards, from the queue's totals (not part of the drops).
    std::uint64_t waiting_pictures = 0;
    std::uint64_t waiting_bytes = 0;

    bool any() const { return pictures + recognitions > 0; }
};

// Running totals of what the limits dropped since start-up, for whoever reports the station's state.
class StorageCounters {
public:
    // Adds the drops and keeps the folder's figures as the latest.
    void add(const StorageDrops& drops);
    // Totals, with the folder's figures of the latest enforcement.
    StorageDrops totals() const;

private:
    mutable std::mutex mutex_;
    StorageDrops totals_;
};

// Makes room, oldest first in the queue's order: the pictures of queued recognitions (no other file of
// the folder is counted or touched) until they are within their size, whose recognitions are then
// delivered without one; then queued recognitions, with their pictures, until the queue is within its
// count. New recognitions are never refused. Works from the queue's running totals and its indexes, so
// a pass costs what it changes, not what the queue holds; first it reads from the folder the sizes that
// rows came without (a recording that put its picture in place brings its size). Takes the store lock
// only around its statements, a bounded batch at a time: files are read and removed without it, so that
// a pass never holds a feedback up.
// Throws on a database failure.
using RemoveFile = std::function<bool(const std::string& path)>;
bool removeFromDisk(const std::string& path);
StorageDrops enforceStorageLimits(Poco::Data::Session& session, std::mutex& storeMutex, const std::string& folder,
                                  const StorageLimits& limits, const RemoveFile& removeFile = removeFromDisk);

}  // namespace quorbal::Engine::Test
