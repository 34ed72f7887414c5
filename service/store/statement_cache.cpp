/*
 * Keeps compiled SQLite statements between runs, one per SQL text and database handle. A
 * CachedStatement finds the cache of its session through a registry keyed by the handle, takes the
 * place of its text, compiles if the place is still empty, and gives the statement back when
 * destroyed. Without a cache, or with the place taken, it compiles a statement of its own and
 * finalizes it. Each CachedStatement must be gone before its cache, because its destructor writes
 * to the place.
 */
#include "statement_cache.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include <Poco/Data/SQLite/Utility.h>
#include <Poco/Data/Session.h>
#include <sqlite3.h>

namespace quorbal::Engine::Test {

namespace {

std::mutex& registryMutex() {
    static std::mutex mutex;
    return mutex;
}

std::unordered_map<sqlite3*, StatementCache*>& registry() {
    static std::unordered_map<sqlite3*, StatementCache*> caches;
    return caches;
}

}  // namespace

struct StatementCache::Place {
    sqlite3_stmt* statement = nullptr;  // null until first compiled
    bool taken = false;
};

struct StatementCache::Entries {
    std::mutex mutex;
    // Callers hold pointers to the places across later insertions; an unordered_map keeps its
    // elements where they are when it rehashes.
    std::unordered_map<std::string, Place> places;
};

StatementCache::StatementCache(Poco::Data::Session& session)
    : db_(Poco::Data::SQLite::Utility::dbHandle(session)), entries_(std::make_unique<Entries>()) {
    std::lock_guard<std::mutex> lock(registryMutex());
    registry()[db_] = this;
}

StatementCache::~StatementCache() {
    {
        // Unregistered before the statements are finalized, so that a lookup by this handle no
        // longer finds a cache being torn down.
        std::lock_guard<std::mutex> lock(registryMutex());
        registry().erase(db_);
    }
    // A place whose compilation failed holds null, which sqlite3_finalize ignores.
    for (auto& [sql, place] : entries_->places) sqlite3_finalize(place.statement);
}

StatementCache* StatementCache::of(sqlite3* db) {
    std::lock_guard<std::mutex> lock(registryMutex());
    const auto found = registry().find(db);
    return found == registry().end() ? nullptr : found->second;
}

StatementCache::Place* StatementCache::take(const std::string& sql) {
    std::lock_guard<std::mutex> lock(entries_->mutex);
    Place& place = entries_->places[sql];
    // A statement has one cursor and one set of bindings, so a nested run of the same text must
    // not share it.
    if (place.taken) return nullptr;
    place.taken = true;
    return &place;
}

void StatementCache::give(Place& place, sqlite3_stmt* statement) {
    std::lock_guard<std::mutex> lock(entries_->mutex);
    place.statement = statement;
    place.taken = false;
}

CachedStatement::CachedStatement(Poco::Data::Session& session, std::string sql)
    : db_(Poco::Data::SQLite::Utility::dbHandle(session)), sql_(std::move(sql)), cache_(StatementCache::of(db_)) {
    if (cache_ != nullptr) place_ = cache_->take(sql_);
    if (place_ != nullptr) statement_ = place_->statement;
    if (statement_ == nullptr) {
        // Kept for the session's life when it has a place: SQLite may plan it for reuse.
        const unsigned flags = place_ != nullptr ? SQLITE_PREPARE_PERSISTENT : 0;
        const int code =
            sqlite3_prepare_v3(db_, sql_.c_str(), static_cast<int>(sql_.size()), flags, &statement_, nullptr);
        // check throws from the constructor, and then the destructor does not run: the place has
        // to be freed first, or it would stay taken. It goes back empty, so the next run compiles
        // again.
        if (code != SQLITE_OK && place_ != nullptr) cache_->give(*place_, nullptr);
        check(code);
    }
}

CachedStatement::~CachedStatement() {
    if (statement_ == nullptr) return;
    // A reset also ends a statement that failed or was not stepped to its end.
    sqlite3_reset(statement_);
    // A reset keeps the bound values; without this, a parameter left unbound in the next run would
    // use the old one.
    sqlite3_clear_bindings(statement_);
    if (place_ != nullptr) {
        cache_->give(*place_, statement_);
    } else {
        sqlite3_finalize(statement_);
    }
}

void CachedStatement::check(int code) const {
    if (code != SQLITE_OK && code != SQLITE_ROW && code != SQLITE_DONE)
        Poco::Data::SQLite::Utility::throwException(db_, code, sql_);
}

CachedStatement& CachedStatement::bind(const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may be a temporary.
    // Parameters count from 1, and each bind moves on by one.
    check(sqlite3_bind_text(statement_, next_parameter_++, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT));
    return *this;
}

CachedStatement& CachedStatement::bind(std::int64_t value) {
    check(sqlite3_bind_int64(statement_, next_parameter_++, value));
    return *this;
}

CachedStatement& CachedStatement::bind(const std::optional<std::int64_t>& value) {
    if (value) return bind(*value);
    check(sqlite3_bind_null(statement_, next_parameter_++));
    return *this;
}

CachedStatement& CachedStatement::bind(double value) {
    check(sqlite3_bind_double(statement_, next_parameter_++, value));
    return *this;
}

bool CachedStatement::step() {
    const int code = sqlite3_step(statement_);
    check(code);
    // Stop at the first false: stepping a finished statement again makes SQLite run it anew, which
    // would repeat an insert.
    return code == SQLITE_ROW;
}

void CachedStatement::run() {
    while (step()) {
    }
}

bool CachedStatement::isNull(int column) const {
    // Ask before reading the column, since the type is undefined once a read has converted the
    // value.
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::int64_t CachedStatement::integer(int column) const {
    return sqlite3_column_int64(statement_, column);
}

double CachedStatement::real(int column) const {
    return sqlite3_column_double(statement_, column);
}

std::string CachedStatement::text(int column) const {
    // The text is fetched before its size, because the fetch may convert the value and the size
    // must be that of the result.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    if (bytes == nullptr) return {};
    // Copied, as SQLite's buffer does not outlast the next step or reset.
    return std::string(bytes, static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
}

}  // namespace quorbal::Engine::Test
