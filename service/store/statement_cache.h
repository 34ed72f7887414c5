#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace Poco::Data {
class Session;
}

namespace quorbal::Engine::Test {

// The statements of the point-of-sale road compiled once per database session and reused: compiling
// costs more than running them. The owner of the session keeps one, declared after the session so
// that it is gone (every statement finalized) before the session closes. Used, like the session,
// only under the store lock.
class StatementCache {
public:
    explicit StatementCache(Poco::Data::Session& session);
    ~StatementCache();
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

private:
    friend class CachedStatement;
    struct Entries;

    // The session's cache, or null when its owner keeps none (the statement is then compiled for one run).
    static StatementCache* of(sqlite3* db);
    struct Place;
    // The text's place in the cache, taken for the caller's run; null when another run holds it. Places
    // stay for the cache's life, so the statement goes back without a second lookup.
    Place* take(const std::string& sql);
    void give(Place& place, sqlite3_stmt* statement);

    sqlite3* db_;
    std::unique_ptr<Entries> entries_;
};

// One run of a statement: bound in order, stepped, read, then reset and handed back to the session's
// cache. Failures throw the library's exception for the SQLite code, as the session's own statements do.
class CachedStatement {
public:
    CachedStatement(Poco::Data::Session& session, std::string sql);
    ~CachedStatement();
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;

    CachedStatement& bind(const std::string& value);
    CachedStatement& bind(std::int64_t value);
    CachedStatement& bind(double value);
    // Nothing binds NULL.
    CachedStatement& bind(const std::optional<std::int64_t>& value);

    // True while a row is there to read.
    bool step();
    // Steps to the end, past any rows.
    void run();

    bool isNull(int column) const;
    // NULL reads as 0.
    std::int64_t integer(int column) const;
    double real(int column) const;
    // NULL reads as empty.
    std::string text(int column) const;

private:
    void check(int code) const;

    sqlite3* db_;
    std::string sql_;
    sqlite3_stmt* statement_ = nullptr;
    StatementCache* cache_ = nullptr;
    StatementCache::Place* place_ = nullptr;  // where it goes back; null when compiled for this run only
    int next_parameter_ = 1;
};

}  // namespace quorbal::Engine::Test
