#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "recording_health.h"

namespace Poco::Data {
class Session;
}

namespace quorbal::Engine::Test {

// Writes of several threads that arrive together share one transaction, so one synced commit makes
// them all durable: the first writer commits what is queued while the others wait, and whoever
// comes during that commit goes in the next one. Each write runs in a savepoint of its own, in the
// order the writes arrived; one that throws is rolled back alone and its writer gets the exception.
class GroupCommit {
public:
    using Write = std::function<void(Poco::Data::Session&)>;

    // The session is used only while holding storeMutex.
    GroupCommit(std::mutex& storeMutex, Poco::Data::Session& session);
    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;

    // Returns once `write` is committed and synced; throws what it threw (nothing of it is stored),
    // or the commit's failure (nothing of its whole group is stored). The caller must not hold the
    // store lock.
    void run(const Write& write);

    // How many commits have been made so far (each synced once), and how many writes wait for the
    // next one.
    std::size_t commits() const;
    std::size_t waiting() const;

    // Whether the latest commit reached the disk.
    RecordingHealth& health() { return health_; }
    // Called with the failure when a write finds the database damaged; runs under the store lock.
    void onDamage(std::function<void(const std::string&)> handler) { on_damage_ = std::move(handler); }

private:
    struct Entry;

    void commitGroup(std::deque<Entry*>& group);
    // Keeps the health up to date and passes a damage on.
    void noteOutcome(const std::exception_ptr& failure);
    static bool isStorageFailure(const std::exception_ptr& failure);

    std::mutex& store_mutex_;
    Poco::Data::Session& session_;
    mutable std::mutex queue_mutex_;
    std::condition_variable settled_;
    std::deque<Entry*> queued_;
    bool committing_ = false;
    std::size_t commits_ = 0;
    RecordingHealth health_;
    std::function<void(const std::string&)> on_damage_;
};

}  // namespace quorbal::Engine::Test
