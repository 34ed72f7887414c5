#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <Poco/Data/Session.h>

// Opening the agent's database so that the agent always comes up: a damaged file is set aside and what
// it still holds goes into a new one; where no database can be written the agent runs on one in memory
// that refuses every write.
namespace quorbal::Engine::Test {

struct OpenedStore {
    Poco::Data::Session session;
    // "database recovered at <time>: N of M recognitions, K settings salvaged" after a set-aside.
    std::optional<std::string> recovered;
    // Why nothing can be recorded, when the session is the read-only one in memory.
    std::optional<std::string> recordingOff;
};

// Builds the agent's schema and seeds in a session (the migrations); `lasting` is false for the one in
// memory, which must come up even where no key file can be made.
using MigrateStore = std::function<void(Poco::Data::Session&, bool lasting)>;

// The tables salvaged, in order: the settings first, then the queued recognitions and their
// candidates, the refused ones, the statistics and the predictions handed out.
extern const std::vector<std::string> kSalvagedTables;

// Opens `path` migrated. A damaged database (or one a running agent found damaged) is rebuilt beside it
// and salvaged into, then set aside and replaced, in that order, so that a failure on the way leaves it
// in place for the next start. Throws only when not even the session in memory can be made.
OpenedStore openAgentStore(const std::string& path, const MigrateStore& migrate,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace quorbal::Engine::Test
