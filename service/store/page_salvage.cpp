/*
 * Copies rows read raw from a damaged file's pages into a target database, one table per call.
 * salvagePageRows first decides from the target's own schema, held as a Shape, whether rows of the
 * table can be told from those of other tables. scanLeafRows then hands over one row at a time,
 * which passes matches, a lookup in the target and store in that order, since the later steps
 * index the row by the table's columns. No transaction is opened here, so when store throws, the
 * rows stored before it stay unless the caller rolls them back.
 */
#include "page_salvage.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>
#include <stdexcept>

#include <sqlite3.h>

#include "page_scan.h"

namespace quorbal::Engine::Test {
namespace {

using Kind = PageValue::Kind;

struct Column {
    std::string name;
    std::string type;  // declared, upper case
    bool notNull = false;
    bool key = false;
};

// At most one of the two flags is set, as a key column is not both INTEGER and TEXT. With neither,
// as for a key of several columns, nothing is salvaged for the table.
struct Shape {
    std::string table;
    std::vector<Column> columns;
    bool rowidKey = false;  // the integer key is the rowid, stored as NULL in the record
    bool textKey = false;   // one key column of text, the first
};

struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

StatementHandle prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        throw std::runtime_error("Salvage from pages: " + std::string(sqlite3_errmsg(db)));
    }
    return StatementHandle(raw);
}

std::string text(sqlite3_stmt* statement, int column) {
    const auto* value = sqlite3_column_text(statement, column);
    return value == nullptr ? std::string() : reinterpret_cast<const char*>(value);
}

// Doubles inner quotes, so a"b becomes "a""b" and stays one identifier; names cannot be bound as
// parameters.
std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (const char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

Shape shapeOf(sqlite3* db, const std::string& table) {
    Shape shape{table, {}, false, false};
    const auto info = prepare(db, "PRAGMA table_info(" + quoted(table) + ")");
    int keys = 0;
    while (sqlite3_step(info.get()) == SQLITE_ROW) {
        Column column{text(info.get(), 1), text(info.get(), 2), sqlite3_column_int(info.get(), 3) != 0,
                      sqlite3_column_int(info.get(), 5) != 0};
        std::transform(column.type.begin(), column.type.end(), column.type.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        keys += column.key ? 1 : 0;
        shape.columns.push_back(column);
    }
    if (keys == 1 && !shape.columns.empty()) {
        const auto key = std::find_if(shape.columns.begin(), shape.columns.end(), [](const Column& c) { return c.key; });
        // Only the exact type INTEGER makes a single key the rowid; an INT key keeps its value in
        // the record.
        shape.rowidKey = key->type == "INTEGER";
        shape.textKey = key == shape.columns.begin() && key->type == "TEXT";
    }
    return shape;
}

std::vector<std::string> tablesOf(sqlite3* db) {
    const auto list = prepare(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
    std::vector<std::string> names;
    while (sqlite3_step(list.get()) == SQLITE_ROW) names.push_back(text(list.get(), 0));
    return names;
}

// What SQLite can have stored under the column: a text column turns numbers into text, and a numeric
// one keeps text that does not read as a number (a time stamp), so only those two rules tell.
bool fits(const Column& column, const PageValue& value) {
    if (value.kind == Kind::Null) return !column.notNull;
    if (column.type == "TEXT") return value.kind == Kind::Text || value.kind == Kind::Blob;
    return true;
}

bool matches(const Shape& shape, const PageRow& row) {
    // A record written before a column was added to the table holds fewer values, so it is refused
    // here too.
    if (row.values.size() != shape.columns.size()) return false;
    for (std::size_t i = 0; i < row.values.size(); ++i) {
        // The rowid's own column holds NULL in the record.
        if (shape.rowidKey && shape.columns[i].key) {
            if (row.values[i].kind != Kind::Null) return false;
        } else if (!fits(shape.columns[i], row.values[i])) {
            return false;
        }
    }
    return true;
}

void bind(sqlite3_stmt* statement, int index, const PageValue& value) {
    switch (value.kind) {
        case Kind::Null: sqlite3_bind_null(statement, index); break;
        case Kind::Integer: sqlite3_bind_int64(statement, index, value.integer); break;
        case Kind::Real: sqlite3_bind_double(statement, index, value.real); break;
        case Kind::Text:
            sqlite3_bind_text(statement, index, value.bytes.data(), static_cast<int>(value.bytes.size()), SQLITE_TRANSIENT);
            break;
        case Kind::Blob:
            sqlite3_bind_blob(statement, index, value.bytes.data(), static_cast<int>(value.bytes.size()), SQLITE_TRANSIENT);
            break;
    }
}

// Stores one row; false when the target refuses it (a candidate whose recognition is gone).
bool store(sqlite3* target, sqlite3_stmt* statement, const Shape& shape, const PageRow& row) {
    for (std::size_t i = 0; i < row.values.size(); ++i) {
        const int index = static_cast<int>(i) + 1;
        // Parameters count from 1. The rowid takes the place of the NULL in the record, or the row
        // would get a new key.
        if (shape.rowidKey && shape.columns[i].key)
            sqlite3_bind_int64(statement, index, row.rowid);
        else
            bind(statement, index, row.values[i]);
    }
    const int code = sqlite3_step(statement);
    // The statement serves the next row too, so it is reset whatever the outcome, which `code`
    // keeps.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    // An insert passed over by OR IGNORE also ends in SQLITE_DONE, but changes no row.
    if (code == SQLITE_DONE) return sqlite3_changes(target) > 0;
    // The low byte is the primary code: a foreign key failure, 787, is 3 * 256 + 19, and 19 is
    // SQLITE_CONSTRAINT.
    const int primary = code & 0xff;
    if (primary == SQLITE_CONSTRAINT || primary == SQLITE_MISMATCH || primary == SQLITE_TOOBIG) return false;
    throw std::runtime_error("Salvaged row not stored: " + std::string(sqlite3_errmsg(target)));
}

// Columns id and name give ("id", "name") VALUES (?, ?); store numbers its parameters in this same
// column order.
std::string insertSql(const Shape& shape) {
    std::string list;
    std::string marks;
    for (const auto& column : shape.columns) {
        list += (list.empty() ? "" : ", ") + quoted(column.name);
        marks += marks.empty() ? "?" : ", ?";
    }
    const std::string values = " (" + list + ") VALUES (" + marks + ")";
    if (shape.rowidKey) return "INSERT OR IGNORE INTO " + quoted(shape.table) + values;
    // Only over a row the target holds already.
    return "INSERT OR REPLACE INTO " + quoted(shape.table) + values;
}

bool holdsKey(sqlite3* target, const Shape& shape, const PageRow& row) {
    const auto select = prepare(target, "SELECT 1 FROM " + quoted(shape.table) + " WHERE " +
                                            quoted(shape.columns.front().name) + " = ?");
    bind(select.get(), 1, row.values.front());
    return sqlite3_step(select.get()) == SQLITE_ROW;
}

}  // namespace

std::int64_t salvagePageRows(const std::string& damagedPath, sqlite3* target, const std::string& table,
                             std::int64_t read) {
    int zeroed = 0;
    // This asks the target's connection, not the damaged file. While `zeroed` is 0, pagesReadable
    // demands a free list it can follow.
    if (const auto secure = prepare(target, "PRAGMA secure_delete"); sqlite3_step(secure.get()) == SQLITE_ROW)
        zeroed = sqlite3_column_int(secure.get(), 0);
    if (!pagesReadable(damagedPath, zeroed != 0)) return 0;

    const Shape shape = shapeOf(target, table);
    if (shape.textKey) {
        // Page rows replace what the target holds under their key, so they could overwrite rows
        // SQL has read.
        if (read > 0) return 0;
    } else if (shape.rowidKey) {
        // One rowid-keyed table per number of columns, or a row could be another table's.
        for (const auto& name : tablesOf(target)) {
            // Two rowid-keyed tables of five columns each thus both get nothing, whatever their
            // column types.
            const Shape other = shapeOf(target, name);
            if (name != table && other.rowidKey && other.columns.size() == shape.columns.size()) return 0;
        }
    } else {
        return 0;
    }

    const auto insert = prepare(target, insertSql(shape));
    const auto present = prepare(target, "SELECT 1 FROM " + quoted(table) + " WHERE rowid = ?");
    std::int64_t added = 0;
    // When two pages hold the same rowid, the first row stored wins, as the lookup then finds it;
    // under a text key the last one replaces the others.
    scanLeafRows(damagedPath, [&](const PageRow& row) {
        if (!matches(shape, row)) return;
        if (shape.textKey) {
            if (!holdsKey(target, shape, row)) return;
        } else {
            // Most rows SQL has read already; asking is cheaper than an insert that is ignored.
            sqlite3_bind_int64(present.get(), 1, row.rowid);
            const bool there = sqlite3_step(present.get()) == SQLITE_ROW;
            sqlite3_reset(present.get());
            if (there) return;
        }
        if (store(target, insert.get(), shape, row)) ++added;
    });
    return added;
}

}  // namespace quorbal::Engine::Test
