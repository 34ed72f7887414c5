/*
 * Gathers writes from several threads into shared transactions, so that one commit serves many
 * writers. Each caller of run queues an entry and either waits or, when nobody is committing,
 * takes the whole queue and commits it for the others. Each write has its own savepoint, so one
 * failure need not undo its neighbours, and the result goes to the health record. The queue lock
 * may be taken while the store lock is held, never the other way round.
 */
#include "group_commit.h"

#include <exception>

#include <Poco/Data/SQLite/Utility.h>
#include <Poco/Data/Session.h>
#include <sqlite3.h>

#include "database_salvage.h"
#include "statement_cache.h"

namespace quorbal::Engine::Test {

namespace {

void execute(Poco::Data::Session& session, const char* sql) {
    CachedStatement(session, sql).run();
}

}  // namespace

// Lives on the stack of run, which does not return before `done` is set; that keeps the queued
// pointer and `write` valid.
struct GroupCommit::Entry {
    const Write* write = nullptr;
    std::exception_ptr failure;
    bool done = false;
};

GroupCommit::GroupCommit(std::mutex& storeMutex, Poco::Data::Session& session)
    : store_mutex_(storeMutex), session_(session) {}

void GroupCommit::run(const Write& write) {
    Entry entry;
    entry.write = &write;
    std::unique_lock<std::mutex> lock(queue_mutex_);
    queued_.push_back(&entry);
    // Example: A finds nobody committing and takes only itself; B and C queue up meanwhile.
    // Whichever of them wakes first takes both, so three writes cost two commits.
    while (!entry.done) {
        if (committing_) {
            settled_.wait(lock);
            continue;
        }
        // Nobody commits: this writer takes everything queued so far, its own write included.
        committing_ = true;
        std::deque<Entry*> group;
        group.swap(queued_);
        // Lets new writers queue during the disk work, and commitGroup locks this same mutex to
        // count the commit, so keeping it would deadlock.
        lock.unlock();
        commitGroup(group);
        lock.lock();
        for (Entry* member : group) member->done = true;
        committing_ = false;
        settled_.notify_all();
    }
    if (entry.failure) std::rethrow_exception(entry.failure);
}

bool GroupCommit::isStorageFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return Test::isStorageFailure(error);
    } catch (...) {
        return false;
    }
}

// Runs on the committing thread with the store lock held, so on_damage_ must neither take that
// lock nor call run, which would wait for itself.
void GroupCommit::noteOutcome(const std::exception_ptr& failure) {
    if (!failure) {
        health_.succeeded();
        return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        const std::string reason = failureText(error);
        health_.failed(reason);
        if (isDatabaseDamage(error) && on_damage_) on_damage_(reason);
    } catch (...) {
        health_.failed("unknown failure");
    }
}

// Counts transactions, not writes: a group of five adds one.
std::size_t GroupCommit::commits() const {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    return commits_;
}

std::size_t GroupCommit::waiting() const {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    return queued_.size();
}

void GroupCommit::commitGroup(std::deque<Entry*>& group) {
    std::lock_guard<std::mutex> store(store_mutex_);
    // A write that failed for want of space or a readable file tells of the disk, though the rest commits.
    std::exception_ptr diskFailure;
    try {
        execute(session_, "BEGIN");
        for (Entry* member : group) {
            execute(session_, "SAVEPOINT grouped_write");
            try {
                (*member->write)(session_);
                execute(session_, "RELEASE grouped_write");
            } catch (...) {
                member->failure = std::current_exception();
                if (!diskFailure && isStorageFailure(member->failure)) diskFailure = member->failure;
                // ROLLBACK TO undoes the write but leaves the savepoint open, hence the RELEASE.
                // If either fails, the exception reaches the outer handler and the whole group
                // fails.
                execute(session_, "ROLLBACK TO grouped_write");
                execute(session_, "RELEASE grouped_write");
            }
        }
        execute(session_, "COMMIT");
        std::lock_guard<std::mutex> counted(queue_mutex_);
        ++commits_;
    } catch (...) {
        // Nothing of the group is stored: every writer hears why, its own failure first.
        const std::exception_ptr failure = std::current_exception();
        // A failed commit may leave the transaction open (a deferred constraint) or have ended it (I/O).
        try {
            // Zero means a transaction is still open; left so, the next group's BEGIN would fail.
            if (sqlite3_get_autocommit(Poco::Data::SQLite::Utility::dbHandle(session_)) == 0)
                execute(session_, "ROLLBACK");
        } catch (...) {
        }
        for (Entry* member : group)
            if (!member->failure) member->failure = failure;
        diskFailure = failure;
    }
    noteOutcome(diskFailure);
}

}  // namespace quorbal::Engine::Test
