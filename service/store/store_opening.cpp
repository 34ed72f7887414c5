/*
 * Opens the database at a path and returns a migrated session by one of three routes: the file as
 * it stands, a new file filled with what a damaged one still yields, or a database in memory that
 * refuses writes. The check of the file picks the route, and an exception on either file route
 * leads to the one in memory. A rebuild fills and syncs a side file before the damaged one is
 * moved away. The returned fields tell the caller what happened: `recovered` is set after a
 * rebuild, `recordingOff` in memory, and neither after a plain opening.
 */
#include "store_opening.h"

#include <filesystem>
#include <system_error>

#include <Poco/Data/SQLite/Utility.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Timestamp.h>
#include <sqlite3.h>
#include <spdlog/spdlog.h>

#include "database.h"
#include "database_salvage.h"
#include "log_holder.h"
#include "platform.h"
#include "set_aside_files.h"

namespace quorbal::Engine::Test {

const std::vector<std::string> kSalvagedTables = {
    "configurations",     "recognition_queue",  "recognition_values", "rejected_recognitions",
    "prediction_daily",   "prediction_monthly", "prediction_yearly",  "predictions"};

namespace {

namespace fs = std::filesystem;
using Condition = DatabaseCheck::Condition;

std::shared_ptr<spdlog::logger> log() {
    return LogHolder::instance().logger();
}

sqlite3* handleOf(Poco::Data::Session& session) {
    return Poco::Data::SQLite::Utility::dbHandle(session);
}

std::string utcText(std::chrono::system_clock::time_point time) {
    const auto stamp = Poco::Timestamp::fromEpochTime(std::chrono::system_clock::to_time_t(time));
    return Poco::DateTimeFormatter::format(stamp, "%Y-%m-%dT%H:%M:%SZ");
}

// The total is shown only when it is known and not below the number copied. With 118 rows copied,
// a stored count of 120 gives "118 of 120 recognitions", while a stored count of 100 or none gives
// "118 of ? recognitions".
std::string recoveredText(const SalvageReport& report, std::chrono::system_clock::time_point now) {
    const TableSalvage queue = report.of("recognition_queue");
    const std::string of = queue.stored && *queue.stored >= queue.copied ? std::to_string(*queue.stored) : "?";
    return "database recovered at " + utcText(now) + ": " + std::to_string(queue.copied) + " of " + of +
           " recognitions, " + std::to_string(report.of("configurations").copied) + " settings salvaged";
}

// Turns the error code into an exception, so that a failed move reaches the catch blocks of
// rebuild().
void moveInto(const std::string& from, const std::string& to) {
    std::error_code error;
    fs::rename(from, to, error);
    if (error) throw std::runtime_error("Cannot move " + from + " to " + to + ": " + error.message());
}

// A new database beside the damaged one, salvaged into and closed; then the swap.
OpenedStore rebuild(const std::string& path, const std::string& reason, const MigrateStore& migrate,
                    std::chrono::system_clock::time_point now) {
    const std::string fresh = path + ".salvage";
    // Remains of an attempt that was cut short would otherwise be opened as the new database.
    removeDatabaseFiles(fresh);
    SalvageReport report;
    try {
        Poco::Data::Session session = openDatabase(fresh);
        migrate(session, true);
        // Nothing of this file counts until it is in place: one sync before the rename instead of one
        // per salvaged table, and room for the indexes being filled.
        session << "PRAGMA synchronous = OFF", Poco::Data::Keywords::now;
        // A negative size counts KiB, so this is 65536 KiB, or 64 MiB, for this connection only.
        session << "PRAGMA cache_size = -65536", Poco::Data::Keywords::now;
        report = salvageRows(path, handleOf(session), kSalvagedTables);
        // Brings the rows from the log into the main file, because the sync below covers that file
        // alone.
        session << "PRAGMA wal_checkpoint(TRUNCATE)", Poco::Data::Keywords::now;
        session.close();
        if (!Platform::syncFile(fresh)) throw std::runtime_error("Cannot sync " + fresh);
    } catch (...) {
        // The damaged file has not been touched yet, so dropping the side files undoes everything.
        removeDatabaseFiles(fresh);
        throw;
    }
    std::string aside;
    try {
        aside = setAsideDatabase(path, now);
    } catch (...) {
        removeDatabaseFiles(fresh);
        throw;
    }
    try {
        moveInto(fresh, path);
        std::error_code ignored;
        // SQLite looks for a log under the database's own name, so one that is left has to move
        // along or its commits are lost. The -shm file is only an index of the log, which SQLite
        // builds again.
        if (fs::exists(fresh + "-wal", ignored)) moveInto(fresh + "-wal", path + "-wal");
        fs::remove(fresh + "-shm", ignored);
    } catch (...) {
        // Back in place for the next start.
        moveInto(aside, path);
        throw;
    }
    Platform::makePrivateFile(path);
    OpenedStore opened{openDatabase(path), recoveredText(report, now), std::nullopt};
    // The migrations run a second time on a file they already built, so they must tolerate a
    // finished schema with salvaged rows in it.
    migrate(opened.session, true);
    log()->error("Database {} was damaged ({}): set aside as {}; {} (candidates {}, refused recognitions {}, "
                 "daily statistics {}); the seeds filled the rest;",
                 path, reason, aside, *opened.recovered, report.of("recognition_values").copied,
                 report.of("rejected_recognitions").copied, report.of("prediction_daily").copied);
    return opened;
}

// Why the file cannot be opened for writing, asked once: the database library would try again for a
// minute before it gives up, with the local API held back all the while.
std::optional<std::string> openRefusal(const std::string& path) {
    sqlite3* db = nullptr;
    const int code =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
    std::optional<std::string> refusal;
    if (code != SQLITE_OK) refusal = std::string("cannot open ") + path + ": " + sqlite3_errstr(code);
    // SQLite usually hands out a handle even when opening fails, so it is closed on both outcomes;
    // closing null does nothing.
    sqlite3_close_v2(db);
    return refusal;
}

// Serves without recording: the settings that can still be read keep the camera reachable.
OpenedStore inMemory(const std::string& path, const std::string& reason, const MigrateStore& migrate) {
    Poco::Data::Session session = openMemoryDatabase();
    migrate(session, false);
    try {
        salvageRows(path, handleOf(session), {"configurations"});
    } catch (const std::exception& error) {
        log()->warn("Settings of {} not read: {};", path, failureText(error));
    }
    // Comes last because the migrations and the salvage both write to this session and would be
    // refused after it.
    session << "PRAGMA query_only = 1", Poco::Data::Keywords::now;
    log()->error("No database can be written at {}: {}; the camera routes are served, nothing is recorded;", path,
                 reason);
    return {session, std::nullopt, reason};
}

}  // namespace

OpenedStore openAgentStore(const std::string& path, const MigrateStore& migrate,
                           std::chrono::system_clock::time_point now) {
    DatabaseCheck check = checkDatabase(path);
    std::error_code ignored;
    // The mark outweighs a check that found nothing. A file the check itself calls damaged keeps
    // the check's more precise reason.
    if (check.condition == Condition::Healthy && fs::exists(damageMarkPath(path), ignored))
        check = {Condition::Damaged, "damage seen while the agent ran"};
    if (check.condition == Condition::Damaged) {
        try {
            return rebuild(path, check.reason, migrate, now);
        } catch (const std::exception& error) {
            return inMemory(path, "the damaged database cannot be replaced: " + failureText(error), migrate);
        }
    }
    if (const auto refusal = openRefusal(path)) return inMemory(path, *refusal, migrate);
    try {
        OpenedStore opened{openDatabase(path), std::nullopt, std::nullopt};
        migrate(opened.session, true);
        return opened;
    } catch (const std::exception& error) {
        // A migration that fails ends here just as a failed opening does, so the caller never gets
        // a half-migrated file.
        return inMemory(path, failureText(error), migrate);
    }
}

}  // namespace quorbal::Engine::Test
