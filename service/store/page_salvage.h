#pragma once

#include <cstdint>
#include <string>

struct sqlite3;

namespace quorbal::Engine::Test {

// Adds to a table of `target` the rows found on the damaged file's table-leaf pages that SQL could not
// reach (under a damaged interior page, the table's root or the schema). A row counts for the table only
// where it cannot be another table's: when the table's rowid is its integer key and no other such table
// of `target` has as many columns, with values of kinds those columns can hold; or, for a table keyed by
// text (the settings), when the target already holds its key (a seed), which it then replaces; such a
// table only when SQL read none of its rows (`read`). Rows already there stay. Nothing is read when pages
// could bring back deleted rows (see pagesReadable). Returns the rows added; throws when the target
// cannot be written.
std::int64_t salvagePageRows(const std::string& damagedPath, sqlite3* target, const std::string& table,
                             std::int64_t read);

}  // namespace quorbal::Engine::Test
