#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace Poco::Data {
class Session;
}

namespace quorbal::Engine::Test {

// Copies the write-ahead log back into the database file on a thread and a connection of its own, so
// that no commit waits under the store lock for a checkpoint's syncs. The writer's own checkpoint after
// a commit (SQLite's automatic one) is replaced by a backstop far above the log's usual length.
class WalCheckpointer {
public:
    struct Settings {
        // A commit that leaves the log this long wakes the checkpointer (SQLite's own default).
        int wakePages = 1000;
        // A commit that leaves it this long checkpoints in the writer itself, as a last resort.
        int backstopPages = 10000;
        // After a pass that could not finish the log (commits landed meanwhile, or a reader holds it),
        // the log must grow by this much before the next pass, so that steady traffic does not sync the
        // database file after every commit: a pass per thousand pages, as SQLite's own checkpoint. Under
        // steady traffic the log then begins again from its start at the backstop.
        int rewakeStepPages = 1000;
    };

    // What the latest checkpoint found: frames in the log, and of those now in the database file.
    struct Pass {
        int logFrames = -1;
        int checkpointedFrames = -1;
    };

    // Takes over the writer's commit hook (under storeMutex); `path` is the writer's database file.
    // stop() must run before the writer closes.
    WalCheckpointer(std::string path, Poco::Data::Session& writer, std::mutex& storeMutex, Settings settings);
    WalCheckpointer(std::string path, Poco::Data::Session& writer, std::mutex& storeMutex);
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // Called, on the checkpointer's thread, with the failure when it finds the database damaged. Set
    // before start().
    void onDamage(std::function<void(const std::string&)> handler) { on_damage_ = std::move(handler); }
    void start();
    // Gives the writer SQLite's automatic checkpoint back, ends the thread and checkpoints once more on
    // the caller's thread. Idempotent.
    void stop();

    // Asks for a checkpoint soon (a commit past wakePages does so).
    void request();
    // Checkpoints done so far, and the latest one's outcome.
    std::size_t passes() const;
    Pass lastPass() const;
    // Waits until `passes()` exceeds `seen` or the checkpointer stopped; returns passes().
    std::size_t awaitPassAfter(std::size_t seen) const;

    // Whether a commit that left `frames` in the log wakes the checkpointer, when the latest pass saw
    // `framesAtLastPass` there (0: none since the log began again from its start).
    static bool wakes(const Settings& settings, int frames, int framesAtLastPass);

private:
    static int afterCommit(void* self, ::sqlite3* db, const char* name, int frames);
    void afterCommitBelowBackstop(int frames);
    void run();
    void checkpoint();
    void restoreWriterHook();

    const std::string path_;
    Poco::Data::Session& writer_;
    std::mutex& store_mutex_;
    const Settings settings_;
    std::function<void(const std::string&)> on_damage_;
    // Used by the checkpointer's thread only, and by stop() after it ended.
    std::unique_ptr<Poco::Data::Session> session_;
    bool failing_ = false;
    // Guarded by the store lock, as the writer is.
    bool hooked_ = false;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool requested_ = false;
    // The log's length at the latest pass; 0 once a commit shows the log began again.
    int frames_at_last_pass_ = 0;
    bool stopping_ = false;
    std::size_t passes_ = 0;
    Pass last_;
    std::thread thread_;
};

}  // namespace quorbal::Engine::Test
