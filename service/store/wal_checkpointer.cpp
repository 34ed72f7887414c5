#include "wal_checkpointer.h"

#include <Poco/Data/SQLite/Utility.h>
#include <Poco/Data/Session.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include "database.h"
#include "database_salvage.h"
#include "log_holder.h"

namespace quorbal::Engine::Test {

namespace {

// SQLite's own threshold, given back to the writer at stop.
constexpr int kAutomaticCheckpointPages = 1000;

sqlite3* handleOf(Poco::Data::Session& session) {
    return Poco::Data::SQLite::Utility::dbHandle(session);
}

}  // namespace

WalCheckpointer::WalCheckpointer(std::string path, Poco::Data::Session& writer, std::mutex& storeMutex,
                                 Settings settings)
    : path_(std::move(path)), writer_(writer), store_mutex_(storeMutex), settings_(settings) {
    std::lock_guard<std::mutex> store(store_mutex_);
    // Replaces SQLite's automatic checkpoint, which is a hook of the same kind.
    sqlite3_wal_hook(handleOf(writer_), &WalCheckpointer::afterCommit, this);
    hooked_ = true;
}

WalCheckpointer::WalCheckpointer(std::string path, Poco::Data::Session& writer, std::mutex& storeMutex)
    : WalCheckpointer(std::move(path), writer, storeMutex, Settings{}) {}

WalCheckpointer::~WalCheckpointer() {
    stop();
}

int WalCheckpointer::afterCommit(void* self, ::sqlite3* db, const char* name, int frames) {
    auto* checkpointer = static_cast<WalCheckpointer*>(self);
    if (frames >= checkpointer->settings_.backstopPages) {
        // The checkpointer cannot keep up (or a long read holds the log): the writer pays, as SQLite's
        // own hook would. The commit is done whatever this returns, so its failure is not the commit's.
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else {
        checkpointer->afterCommitBelowBackstop(frames);
    }
    return SQLITE_OK;
}

bool WalCheckpointer::wakes(const Settings& settings, int frames, int framesAtLastPass) {
    if (frames < settings.wakePages) return false;
    return framesAtLastPass == 0 || frames >= framesAtLastPass + settings.rewakeStepPages;
}

void WalCheckpointer::afterCommitBelowBackstop(int frames) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A shorter log than the latest pass saw is a new one.
        if (frames < frames_at_last_pass_) frames_at_last_pass_ = 0;
        if (!wakes(settings_, frames, frames_at_last_pass_)) return;
        requested_ = true;
    }
    changed_.notify_all();
}

void WalCheckpointer::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable() || stopping_) return;
    thread_ = std::thread([this] { run(); });
}

void WalCheckpointer::restoreWriterHook() {
    // Not under mutex_: SQLite takes its connection's own lock here, and the hook takes mutex_ under that.
    std::lock_guard<std::mutex> store(store_mutex_);
    if (!hooked_) return;
    sqlite3_wal_autocheckpoint(handleOf(writer_), kAutomaticCheckpointPages);
    hooked_ = false;
}

void WalCheckpointer::stop() {
    restoreWriterHook();
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        thread.swap(thread_);
    }
    changed_.notify_all();
    if (thread.joinable()) thread.join();
    // What the log holds now goes into the file while nothing else checkpoints.
    checkpoint();
    session_.reset();
    changed_.notify_all();
}

void WalCheckpointer::request() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requested_ = true;
    }
    changed_.notify_all();
}

std::size_t WalCheckpointer::passes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return passes_;
}

WalCheckpointer::Pass WalCheckpointer::lastPass() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
}

std::size_t WalCheckpointer::awaitPassAfter(std::size_t seen) const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return passes_ > seen || stopping_; });
    return passes_;
}

void WalCheckpointer::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return requested_ || stopping_; });
        if (stopping_) return;
        requested_ = false;
        lock.unlock();
        checkpoint();
        lock.lock();
    }
}

void WalCheckpointer::checkpoint() {
    Pass pass;
    try {
        if (!session_) session_ = std::make_unique<Poco::Data::Session>(openCheckpointingDatabase(path_));
        sqlite3* db = handleOf(*session_);
        const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &pass.logFrames,
                                                 &pass.checkpointedFrames);
        // Busy: the writer's backstop checkpoints just now.
        if (rc != SQLITE_OK && rc != SQLITE_BUSY) Poco::Data::SQLite::Utility::throwException(db, rc);
        failing_ = false;
    } catch (const std::exception& error) {
        // A connection that failed is closed rather than kept; the next request opens another.
        session_.reset();
        const std::string reason = failureText(error);
        if (isDatabaseDamage(error)) {
            if (on_damage_) on_damage_(reason);
        } else if (!failing_) {
            LogHolder::instance().logger()->warn("The write-ahead log of {} was not checkpointed: {};", path_,
                                                 reason);
        }
        failing_ = true;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++passes_;
        last_ = pass;
        if (pass.logFrames > 0) frames_at_last_pass_ = pass.logFrames;
    }
    changed_.notify_all();
}

}  // namespace quorbal::Engine::Test
