#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Poco::Data {
class Session;
}

namespace quorbal::Engine::Test {

// Long reads (the statistics, the status figures) on connections of their own: the write-ahead log lets
// them read the last committed state beside the writer, so the store lock is held for writes only.
class ReadSessions {
public:
    // Readers of the database file at `path`; without one (the store in memory, which no other connection
    // can see) every read runs on `writer` under `storeMutex`, as writes do.
    ReadSessions(std::optional<std::string> path, Poco::Data::Session& writer, std::mutex& storeMutex);
    ~ReadSessions();
    ReadSessions(const ReadSessions&) = delete;
    ReadSessions& operator=(const ReadSessions&) = delete;

    // Runs `read` on an idle reader (opened when none is idle). Its failures escape as the session's; a
    // reader that failed is closed rather than kept.
    void read(const std::function<void(Poco::Data::Session&)>& read);

private:
    std::unique_ptr<Poco::Data::Session> take();
    void give(std::unique_ptr<Poco::Data::Session> reader);

    const std::optional<std::string> path_;
    Poco::Data::Session& writer_;
    std::mutex& store_mutex_;
    std::mutex idle_mutex_;
    std::vector<std::unique_ptr<Poco::Data::Session>> idle_;
};

}  // namespace quorbal::Engine::Test
