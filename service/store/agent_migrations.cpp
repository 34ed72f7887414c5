#include "agent_migrations.h"

#include <vector>

#include "migration_runner.h"
#include "seed_defaults.h"

namespace quorbal::Engine::Test {
namespace {

const char* const kDbInitials = R"sql(
CREATE TABLE IF NOT EXISTS configurations (
    key TEXT PRIMARY KEY,
    type TEXT NOT NULL,
    value TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE recognition_queue (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    sid TEXT NOT NULL,
    method_of_selection TEXT NOT NULL,
    position_relevance TEXT NOT NULL,
    product_code INTEGER NOT NULL,
    product_category TEXT NOT NULL,
    product_name TEXT NOT NULL,
    product_weight REAL NOT NULL,
    response_time_ms INTEGER NOT NULL,
    image_url TEXT NULL
);
CREATE TABLE recognition_values (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    product_code TEXT NOT NULL,
    product_category TEXT NOT NULL,
    product_name TEXT NOT NULL,
    product_rate REAL NOT NULL,
    rid INTEGER NOT NULL,
    top INTEGER NOT NULL,
    CONSTRAINT recognition_values_recognition_queue_FK FOREIGN KEY (rid) REFERENCES recognition_queue(id)
        ON DELETE CASCADE,
    UNIQUE (rid, top)
);
CREATE TABLE predictions (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    sid TEXT NOT NULL,
    response_time_ms INTEGER NOT NULL,
    top1 TEXT NULL,
    top2 TEXT NULL,
    top3 TEXT NULL,
    top4 TEXT NULL,
    top5 TEXT NULL
))sql";

// One seed row; a value of nullptr takes the next bound parameter.
struct SeedRow {
    const char* key;
    const char* type;
    const char* literal;  // SQL literal, or nullptr for a parameter
};

const SeedRow kSeedRows[] = {
    {"monitoring_service_type", "string", "'QUORBAL_MONITORING'"},
    {"monitoring_service_address", "string", nullptr},
    {"monitoring_service_port", "string", "'443'"},
    {"monitoring_getting_tasks", "bool", "'true'"},
    {"monitoring_request_frequency", "int", "20000"},
    {"quorbal_monitoring_client_secret", "encrypted_string", "''"},
    {"quorbal_monitoring_device_id", "string", "''"},
    {"file_storage_service_address", "string", nullptr},
    {"file_storage_service_bucket", "string", "'develop'"},
    // Seeded in plain although typed encrypted: it reads back as stored.
    {"file_storage_service_login", "encrypted_string", nullptr},
    {"file_storage_service_password", "encrypted_string", "''"},
    {"logging_level", "string", "'info'"},
    {"device_port", "string", "'80'"},
    {"product_prediction_data_folder_path", "string", nullptr},
    {"device_ip", "string", nullptr},
    {"recognition_image_sending_enable", "bool", "'true'"},
};

std::string configInitialsScript() {
    std::string script;
    for (const auto& row : kSeedRows) {
        if (!script.empty()) script += ";\n";
        script += "INSERT INTO configurations(key, type, value, created_at, updated_at) VALUES('";
        script += row.key;
        script += "', '";
        script += row.type;
        script += "', ";
        script += row.literal ? row.literal : "?";
        script += ", CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)";
    }
    return script;
}

std::string statisticsTable(const std::string& name) {
    return "CREATE TABLE " + name +
           " (\n"
           "    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,\n"
           "    created_at INTEGER NOT NULL,\n"
           "    updated_at INTEGER NOT NULL,\n"
           "    date INTEGER NOT NULL,\n"
           "    product_id TEXT NOT NULL,\n"
           "    weightings_count INTEGER NOT NULL,\n"
           "    top_1_count INTEGER NOT NULL,\n"
           "    top_2_count INTEGER NOT NULL,\n"
           "    top_3_count INTEGER NOT NULL,\n"
           "    top_4_count INTEGER NOT NULL,\n"
           "    top_5_count INTEGER NOT NULL,\n"
           "    processed_with_prediction_count INTEGER NOT NULL,\n"
           "    processed_without_prediction_count INTEGER NOT NULL,\n"
           "    processed_unknown_prediction_count INTEGER NOT NULL\n"
           ")";
}

}  // namespace

std::string seedCameraAddress(const std::string& osName, const std::string& configured) {
    if (!configured.empty()) return configured;
    return osName == "Windows" ? "172.22.0.6" : "172.22.0.7";
}

void addAgentMigrations(MigrationRunner& runner, const std::string& imagesFolder, const std::string& cameraAddress) {
    runner.add("db_initials", kDbInitials);
    // Parameters in the order of the rows that take one.
    runner.add("config_initials", configInitialsScript(),
               {SEED_MONITORING_SERVICE_ADDRESS, SEED_FILE_STORAGE_ADDRESS, SEED_FILE_STORAGE_LOGIN, imagesFolder,
                cameraAddress});
    runner.add("db_add_statistic", statisticsTable("prediction_daily") + ";\n" + statisticsTable("prediction_monthly") +
                                       ";\n" + statisticsTable("prediction_yearly"));
}

}  // namespace quorbal::Engine::Test
