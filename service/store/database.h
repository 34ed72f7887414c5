#pragma once

#include <cstddef>
#include <string>

#include <Poco/Data/Session.h>

namespace quorbal::Engine::Test {

constexpr std::size_t kDatabaseTimeoutSeconds = 60;

// Opens the agent's one SQLite session (the file is created when missing) with foreign keys on, in
// write-ahead-log mode with every commit synced.
// Throws when the file cannot be opened for writing: an agent that cannot store must not start.
Poco::Data::Session openDatabase(const std::string& path, std::size_t timeoutSeconds = kDatabaseTimeoutSeconds);

// A second session on the agent's database that only reads (its statements cannot write), beside the
// writer's: in write-ahead-log mode it reads the last committed state without waiting for a writer.
Poco::Data::Session openReadingDatabase(const std::string& path,
                                        std::size_t timeoutSeconds = kDatabaseTimeoutSeconds);

// A session that checkpoints the agent's write-ahead log beside the writer, its syncs as the writer's.
Poco::Data::Session openCheckpointingDatabase(const std::string& path,
                                              std::size_t timeoutSeconds = kDatabaseTimeoutSeconds);

// A session on a new database in memory, with foreign keys on: gone with the session.
Poco::Data::Session openMemoryDatabase();

}  // namespace quorbal::Engine::Test
