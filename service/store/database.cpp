#include "database.h"

#include <mutex>
#include <string>

#include <Poco/Data/DataException.h>
#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/SQLite/Utility.h>
#include <sqlite3.h>

namespace quorbal::Engine::Test {

using Poco::Data::Keywords::into;
using Poco::Data::Keywords::now;

namespace {

void registerConnector() {
    static std::once_flag registered;
    std::call_once(registered, [] { Poco::Data::SQLite::Connector::registerConnector(); });
}

}  // namespace

Poco::Data::Session openDatabase(const std::string& path, std::size_t timeoutSeconds) {
    registerConnector();
    Poco::Data::Session session(Poco::Data::SQLite::Connector::KEY, path, timeoutSeconds);
    // SQLite silently falls back to read-only for a write-protected file; every later save would fail.
    if (sqlite3_db_readonly(Poco::Data::SQLite::Utility::dbHandle(session), "main") != 0)
        throw Poco::Data::DataException("Database is read-only: " + path);
    // A recognition acknowledged to the point-of-sale client must survive a crash and a power cut, and
    // the monitoring worker's reads must not stall a feedback being recorded: write-ahead log, with the
    // log synced at every commit (NORMAL would only sync at checkpoints and can lose the last commits).
    std::string mode;
    session << "PRAGMA journal_mode = WAL", into(mode), now;
    if (mode != "wal") throw Poco::Data::DataException("Database refused the write-ahead log: " + path);
    session << "PRAGMA synchronous = FULL", now;
    session << "PRAGMA foreign_keys = ON", now;
    // A write's savepoint keeps the pages it changes for its own rollback; past 64 KiB SQLite moves
    // them to a new file in the temporary folder (on the disk), created and removed inside the commit.
    // They are never read after a crash, so memory loses nothing.
    session << "PRAGMA temp_store = MEMORY", now;
    return session;
}

Poco::Data::Session openReadingDatabase(const std::string& path, std::size_t timeoutSeconds) {
    registerConnector();
    Poco::Data::Session session(Poco::Data::SQLite::Connector::KEY, path, timeoutSeconds);
    session << "PRAGMA query_only = 1", now;
    return session;
}

Poco::Data::Session openCheckpointingDatabase(const std::string& path, std::size_t timeoutSeconds) {
    registerConnector();
    Poco::Data::Session session(Poco::Data::SQLite::Connector::KEY, path, timeoutSeconds);
    // The checkpoint syncs the log before it copies it and the database file before the log may be
    // reused: with fewer syncs a power cut could take commits already acknowledged.
    session << "PRAGMA synchronous = FULL", now;
    return session;
}

}  // namespace quorbal::Engine::Test

namespace quorbal::Engine::Test {

Poco::Data::Session openMemoryDatabase() {
    registerConnector();
    Poco::Data::Session session(Poco::Data::SQLite::Connector::KEY, ":memory:");
    session << "PRAGMA foreign_keys = ON", now;
    return session;
}

}  // namespace quorbal::Engine::Test
