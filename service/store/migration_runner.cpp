/*
 * Brings the database schema up to date by running named changes that are not yet listed in the
 * migrations table. add() only collects them; run() walks the list in order and sends each script
 * or step through record(), which puts the change and its row in the table into one transaction.
 */
#include "migration_runner.h"

#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>
#include <Poco/Data/Transaction.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Timestamp.h>

namespace quorbal::Engine::Test {

using namespace Poco::Data::Keywords;

MigrationRunner::MigrationRunner(Poco::Data::Session& session) : session_(session) {
    session_ << "CREATE TABLE IF NOT EXISTS migrations ("
                "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                "name TEXT NOT NULL UNIQUE, "
                "applied_at TEXT NOT NULL)",
        now;
}

void MigrationRunner::add(const std::string& name, const std::string& script, std::vector<std::string> parameters) {
    migrations_.push_back({name, script, std::move(parameters), {}});
}

void MigrationRunner::add(const std::string& name, Step step) {
    migrations_.push_back({name, {}, {}, std::move(step)});
}

bool MigrationRunner::isApplied(const std::string& name) {
    int count = 0;
    // use() keeps a reference and does not take a const value, so the name is copied into a local
    // that outlives the statement.
    std::string bound = name;
    session_ << "SELECT COUNT(1) FROM migrations WHERE name=?", use(bound), into(count), now;
    return count > 0;
}

void MigrationRunner::apply(const std::string& name, const std::string& script,
                            const std::vector<std::string>& parameters) {
    record(name, [&] {
        Poco::Data::Statement statement(session_);
        statement << script;
        // bind() copies the value, which lets it take const parameters where use() could not.
        for (const auto& parameter : parameters) statement, bind(parameter);
        statement.execute();
    });
}

void MigrationRunner::record(const std::string& name, const std::function<void()>& change) {
    // Rolls back on destruction unless committed; SQLite DDL is transactional, so tables go too.
    Poco::Data::Transaction transaction(session_);
    // The change goes first: if it throws, the row below is never written and the next run() tries
    // the migration again.
    change();

    // Poco timestamps are UTC.
    std::string appliedAt = Poco::DateTimeFormatter::format(Poco::Timestamp(), "%Y-%m-%d %H:%M:%S");
    std::string bound = name;
    session_ << "INSERT INTO migrations(name, applied_at) VALUES(?, ?)", use(bound), use(appliedAt), now;
    transaction.commit();
}

void MigrationRunner::run() {
    for (const auto& migration : migrations_) {
        // Only the name is compared. A changed script under an applied name is not run again, and
        // a name added twice is applied once.
        if (isApplied(migration.name)) continue;
        if (migration.step)
            record(migration.name, [&] { migration.step(session_); });
        else
            apply(migration.name, migration.script, migration.parameters);
    }
}

}  // namespace quorbal::Engine::Test
