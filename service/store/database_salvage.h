#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

// Reading what is left of a damaged database file, for the start-up that sets it aside.
namespace quorbal::Engine::Test {

struct DatabaseCheck {
    enum class Condition {
        Absent,      // no file yet: a new database is made
        Healthy,     // the quick check passed
        Damaged,     // SQLite calls it corrupt or not a database
        Unreachable  // cannot be opened or read for another reason (permissions, I/O): not damage
    };
    Condition condition = Condition::Absent;
    std::string reason;
};

// Opens the file (its write-ahead log included) and runs SQLite's quick check on it; writes nothing.
DatabaseCheck checkDatabase(const std::string& path);

// What one table gave up.
struct TableSalvage {
    std::string table;
    std::int64_t copied = 0;
    // The damaged table's own count, when that could still be read.
    std::optional<std::int64_t> stored;
};

struct SalvageReport {
    std::vector<TableSalvage> tables;
    // The table's entry; an empty one when it was not asked for.
    TableSalvage of(const std::string& table) const;
};

// Copies the rows of `tables`, in that order, from the damaged file into the same tables of `target`
// (the columns both have; a row already there is replaced), in one transaction. Rows that cannot be
// read are stepped over, and so are rows the target refuses (a candidate whose recognition was lost).
// Throws when the target cannot be written.
SalvageReport salvageRows(const std::string& damagedPath, sqlite3* target, const std::vector<std::string>& tables);

// True for SQLite's corrupt and not-a-database failures, as the database library reports them.
bool isDatabaseDamage(const std::exception& error);
// The failure as the library words it in full.
std::string failureText(const std::exception& error);
// True for those and for a full disk, a read-only file or an I/O error: the store, not the write, failed.
bool isStorageFailure(const std::exception& error);

}  // namespace quorbal::Engine::Test
