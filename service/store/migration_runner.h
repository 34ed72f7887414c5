#pragma once

#include <functional>
#include <string>
#include <vector>

namespace Poco::Data {
class Session;
}

namespace quorbal::Engine::Test {

// Applies named schema changes once each, in the order they were added, and records them in `migrations`.
class MigrationRunner {
public:
    // Creates the `migrations` table at once when it is missing.
    explicit MigrationRunner(Poco::Data::Session& session);

    // A script may hold several statements separated by ";"; each consumes the parameters it has
    // placeholders for, in order. Values from outside go in as parameters, never into the text.
    void add(const std::string& name, const std::string& script, std::vector<std::string> parameters = {});
    // A change SQL alone cannot make (one that needs the credential cipher): `step` runs inside the
    // migration's transaction, and what it throws rolls the migration back like a failing script.
    using Step = std::function<void(Poco::Data::Session&)>;
    void add(const std::string& name, Step step);
    bool isApplied(const std::string& name);
    // Runs one migration in its own transaction; on failure nothing of it remains and the error propagates.
    void apply(const std::string& name, const std::string& script, const std::vector<std::string>& parameters = {});
    void run();

private:
    struct Migration {
        std::string name;
        std::string script;
        std::vector<std::string> parameters;
        Step step;  // instead of the script when set
    };

    void record(const std::string& name, const std::function<void()>& change);

    Poco::Data::Session& session_;
    std::vector<Migration> migrations_;
};

}  // namespace quorbal::Engine::Test
