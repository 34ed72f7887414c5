/*
 * Runs reads on pooled connections of their own, so that they need not wait for the store lock.
 * read borrows a session through take and hands it back through give; when there is none, it uses
 * the writer's session under the store lock. The caller must therefore not hold that lock, as
 * locking it again would deadlock.
 */
#include "read_sessions.h"

#include <Poco/Data/Session.h>
#include <spdlog/spdlog.h>

#include "database.h"
#include "database_salvage.h"
#include "log_holder.h"

namespace quorbal::Engine::Test {
namespace {

// Readers kept open between reads; more may run at once, and close after theirs.
constexpr std::size_t kIdleReaders = 4;

}  // namespace

ReadSessions::ReadSessions(std::optional<std::string> path, Poco::Data::Session& writer, std::mutex& storeMutex)
    : path_(std::move(path)), writer_(writer), store_mutex_(storeMutex) {}

ReadSessions::~ReadSessions() = default;

void ReadSessions::read(const std::function<void(Poco::Data::Session&)>& read) {
    std::unique_ptr<Poco::Data::Session> reader = take();
    if (!reader) {
        std::lock_guard<std::mutex> lock(store_mutex_);
        read(writer_);
        return;
    }
    read(*reader);
    // Reached only when the read did not throw; after an exception the reader is closed instead of
    // pooled.
    give(std::move(reader));
}

std::unique_ptr<Poco::Data::Session> ReadSessions::take() {
    {
        // Held only for the pool, so opening a connection below does not block other readers.
        std::lock_guard<std::mutex> lock(idle_mutex_);
        if (!idle_.empty()) {
            std::unique_ptr<Poco::Data::Session> reader = std::move(idle_.back());
            idle_.pop_back();
            return reader;
        }
    }
    if (!path_) return nullptr;
    try {
        return std::make_unique<Poco::Data::Session>(openReadingDatabase(*path_));
    } catch (const std::exception& error) {
        // The writer can still answer, under the lock.
        LogHolder::instance().logger()->warn("No reading connection to {}: {}; the read waits for the store lock;",
                                             *path_, failureText(error));
        return nullptr;
    }
}

void ReadSessions::give(std::unique_ptr<Poco::Data::Session> reader) {
    std::lock_guard<std::mutex> lock(idle_mutex_);
    // A fifth reader stays in the parameter and closes with it.
    if (idle_.size() < kIdleReaders) idle_.push_back(std::move(reader));
}

}  // namespace quorbal::Engine::Test
