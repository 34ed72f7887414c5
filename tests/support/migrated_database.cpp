/*
 * Opens a test's database, applies the agent's migrations to it, and turns query results into
 * plain text lines that are easy to compare.
 */
#include "migrated_database.h"

#include <Poco/Data/RecordSet.h>
#include <Poco/Data/Statement.h>

#include "agent_migrations.h"
#include "database.h"
#include "migration_runner.h"

namespace quorbal::Testing {

Poco::Data::Session openMigratedDatabase(const std::string& folder) {
    Poco::Data::Session session = Engine::Test::openDatabase(folder + "/service.db");
    Engine::Test::MigrationRunner runner(session);
    Engine::Test::addAgentMigrations(runner, folder + "/images/", "127.0.0.1");
    // The runner works on the same session that is returned, so the caller gets it with the
    // migrations already run.
    runner.run();
    return session;
}

std::vector<std::string> queryRows(Poco::Data::Session& session, const std::string& sql) {
    Poco::Data::Statement select(session);
    select << sql;
    select.execute();
    Poco::Data::RecordSet rows(select);
    std::vector<std::string> result;
    // moveFirst is false for an empty result, which then gives an empty vector.
    for (bool more = rows.moveFirst(); more; more = rows.moveNext()) {
        std::string line;
        for (size_t column = 0; column < rows.columnCount(); ++column) {
            const Poco::Dynamic::Var value = rows.value(column);
            // A row of 7, NULL and a gives "7|NULL|a". A text column holding the word NULL looks
            // the same as a real NULL.
            line += (column == 0 ? "" : "|") + (value.isEmpty() ? std::string("NULL") : value.convert<std::string>());
        }
        result.push_back(line);
    }
    return result;
}

}  // namespace quorbal::Testing
