#include "database_salvage.h"

#include "page_salvage.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>

#include <Poco/Data/SQLite/SQLiteException.h>
#include <sqlite3.h>

namespace quorbal::Engine::Test {
namespace {

using Condition = DatabaseCheck::Condition;

bool isDamageCode(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DatabaseHandle = std::unique_ptr<sqlite3, CloseDatabase>;

struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Read-write when allowed (a write-ahead log is read through its shared-memory file), else read-only;
// never a write to the database itself.
DatabaseHandle openForReading(const std::string& path, int& code) {
    for (const int mode : {SQLITE_OPEN_READWRITE, SQLITE_OPEN_READONLY}) {
        sqlite3* raw = nullptr;
        code = sqlite3_open_v2(path.c_str(), &raw, mode, nullptr);
        DatabaseHandle db(raw);
        if (code != SQLITE_OK) continue;
        sqlite3_extended_result_codes(raw, 1);
        sqlite3_exec(raw, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
        return db;
    }
    return nullptr;
}

StatementHandle prepare(sqlite3* db, const std::string& sql, int& code) {
    sqlite3_stmt* raw = nullptr;
    code = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
    return StatementHandle(raw);
}

void execute(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return;
    const std::string text = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw std::runtime_error(std::string(sql) + ": " + text);
}

std::string quoted(const std::string& name) {
    std::string text = "\"";
    for (const char c : name) text += c == '"' ? std::string("\"\"") : std::string(1, c);
    return text + "\"";
}

// The table's column names; empty when its schema cannot be read.
std::vector<std::string> columnsOf(sqlite3* db, const std::string& table) {
    int code = SQLITE_OK;
    const auto statement = prepare(db, "PRAGMA table_info(" + quoted(table) + ")", code);
    std::vector<std::string> columns;
    if (code != SQLITE_OK) return columns;
    while ((code = sqlite3_step(statement.get())) == SQLITE_ROW)
        columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 1)));
    if (code != SQLITE_DONE) columns.clear();
    return columns;
}

std::optional<std::int64_t> countRows(sqlite3* db, const std::string& table) {
    int code = SQLITE_OK;
    const auto statement = prepare(db, "SELECT count(*) FROM " + quoted(table), code);
    if (code != SQLITE_OK || sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int64(statement.get(), 0);
}

// A row the target refuses is stepped over; any other failure means the target cannot be written.
bool insertRow(sqlite3* target, sqlite3_stmt* insert, sqlite3_stmt* row, int columns) {
    for (int i = 0; i < columns; ++i) sqlite3_bind_value(insert, i + 1, sqlite3_column_value(row, i + 1));
    const int code = sqlite3_step(insert);
    sqlite3_reset(insert);
    sqlite3_clear_bindings(insert);
    if (code == SQLITE_DONE) return true;
    const int primary = code & 0xff;
    if (primary == SQLITE_CONSTRAINT || primary == SQLITE_MISMATCH || primary == SQLITE_TOOBIG) return false;
    throw std::runtime_error(std::string("Salvaged row not stored: ") + sqlite3_errmsg(target));
}

// Whether reading from past `after` gets going: a first row, or the end.
bool readsFrom(sqlite3_stmt* select, std::int64_t after) {
    sqlite3_reset(select);
    sqlite3_bind_int64(select, 1, after);
    const int code = sqlite3_step(select);
    return code == SQLITE_ROW || code == SQLITE_DONE;
}

// Past a damaged stretch that begins after `from`: the smallest start that reads again, found by
// doubling the distance and then halving the gap (a damaged subtree holds any number of rows, and the
// rows right after it should not be skipped); nothing when no start beyond reads.
std::optional<std::int64_t> pastDamage(sqlite3_stmt* select, std::int64_t from) {
    std::int64_t failed = from;
    std::optional<std::int64_t> reads;
    for (int step = 0; step < 63; ++step) {
        const std::int64_t distance = std::int64_t{1} << step;
        if (from > std::numeric_limits<std::int64_t>::max() - distance) break;
        if (readsFrom(select, from + distance)) {
            reads = from + distance;
            break;
        }
        failed = from + distance;
    }
    if (!reads) return std::nullopt;
    while (*reads - failed > 1) {
        const std::int64_t middle = failed + (*reads - failed) / 2;
        if (readsFrom(select, middle))
            reads = middle;
        else
            failed = middle;
    }
    return reads;
}

struct TableCopy {
    std::int64_t copied = 0;
    bool whole = false;  // read to its end without a damaged stretch
};

// Reads the table in rowid order, going on past each damaged stretch.
TableCopy copyTable(sqlite3* source, sqlite3* target, const std::string& table,
                       const std::vector<std::string>& columns) {
    std::string list;
    std::string marks;
    for (const auto& column : columns) {
        list += (list.empty() ? "" : ", ") + quoted(column);
        marks += marks.empty() ? "?" : ", ?";
    }
    int code = SQLITE_OK;
    const auto insert =
        prepare(target, "INSERT OR REPLACE INTO " + quoted(table) + " (" + list + ") VALUES (" + marks + ")", code);
    if (code != SQLITE_OK) throw std::runtime_error(std::string("Salvage into ") + table + ": " + sqlite3_errmsg(target));
    const auto select =
        prepare(source, "SELECT rowid, " + list + " FROM " + quoted(table) + " WHERE rowid > ? ORDER BY rowid", code);
    if (code != SQLITE_OK) return {};

    TableCopy result{0, true};
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    std::optional<std::int64_t> after = last;
    while (after) {
        sqlite3_reset(select.get());
        sqlite3_bind_int64(select.get(), 1, *after);
        while ((code = sqlite3_step(select.get())) == SQLITE_ROW) {
            const std::int64_t rowid = sqlite3_column_int64(select.get(), 0);
            // A damaged page may hand back rows out of order: each row once, and always forward.
            if (rowid <= last) continue;
            last = rowid;
            if (insertRow(target, insert.get(), select.get(), static_cast<int>(columns.size()))) ++result.copied;
        }
        if (code == SQLITE_DONE) break;
        result.whole = false;
        after = pastDamage(select.get(), std::max(last, *after));
    }
    return result;
}

}  // namespace

DatabaseCheck checkDatabase(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return {Condition::Absent, {}};
    int code = SQLITE_OK;
    const DatabaseHandle db = openForReading(path, code);
    if (!db) return {Condition::Unreachable, sqlite3_errstr(code)};
    const auto statement = prepare(db.get(), "PRAGMA quick_check", code);
    if (code != SQLITE_OK)
        return {isDamageCode(code) ? Condition::Damaged : Condition::Unreachable, sqlite3_errmsg(db.get())};
    std::string first;
    while ((code = sqlite3_step(statement.get())) == SQLITE_ROW)
        if (first.empty()) first = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    if (code != SQLITE_DONE)
        return {isDamageCode(code) ? Condition::Damaged : Condition::Unreachable, sqlite3_errmsg(db.get())};
    if (first != "ok") return {Condition::Damaged, first};
    return {Condition::Healthy, {}};
}

TableSalvage SalvageReport::of(const std::string& table) const {
    for (const auto& entry : tables)
        if (entry.table == table) return entry;
    return {table, 0, std::nullopt};
}

SalvageReport salvageRows(const std::string& damagedPath, sqlite3* target, const std::vector<std::string>& tables) {
    SalvageReport report;
    int code = SQLITE_OK;
    const DatabaseHandle source = openForReading(damagedPath, code);
    // A schema entry that fails its checks (an index whose pages are gone) must not hide the tables.
    if (source) sqlite3_exec(source.get(), "PRAGMA writable_schema = ON", nullptr, nullptr, nullptr);
    execute(target, "BEGIN");
    try {
        for (const auto& table : tables) {
            TableSalvage entry{table, 0, source ? countRows(source.get(), table) : std::nullopt};
            TableCopy copy;
            if (source) {
                const std::vector<std::string> wanted = columnsOf(target, table);
                std::vector<std::string> shared;
                for (const auto& column : columnsOf(source.get(), table))
                    for (const auto& name : wanted)
                        if (name == column) shared.push_back(column);
                if (!shared.empty()) copy = copyTable(source.get(), target, table, shared);
            }
            entry.copied = copy.copied;
            // What SQL cannot reach is looked for on the pages themselves, before the tables that refer to it.
            if (!copy.whole) entry.copied += salvagePageRows(damagedPath, target, table, copy.copied);
            report.tables.push_back(entry);
        }
        execute(target, "COMMIT");
    } catch (...) {
        sqlite3_exec(target, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return report;
}

bool isDatabaseDamage(const std::exception& error) {
    return dynamic_cast<const Poco::Data::SQLite::CorruptImageException*>(&error) != nullptr;
}

}  // namespace quorbal::Engine::Test

namespace quorbal::Engine::Test {

std::string failureText(const std::exception& error) {
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&error)) return poco->displayText();
    return error.what();
}

bool isStorageFailure(const std::exception& error) {
    using namespace Poco::Data::SQLite;
    return isDatabaseDamage(error) || dynamic_cast<const DatabaseFullException*>(&error) != nullptr ||
           dynamic_cast<const ReadOnlyException*>(&error) != nullptr ||
           dynamic_cast<const IOErrorException*>(&error) != nullptr ||
           dynamic_cast<const CantOpenDBFileException*>(&error) != nullptr;
}

}  // namespace quorbal::Engine::Test
