#include "agent_migrations.h"
#include "config_store.h"

#include <vector>

#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>

#include "migration_runner.h"
#include "seed_defaults.h"
#include "setting_guard.h"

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


// One seed row; a value of nullptr takes the next bound parameter: the images folder, or the row's seed.
struct SeedRow {
    const char* key;
    const char* type;
    const char* literal;  // SQL literal, or nullptr for a parameter
};

const SeedRow kSeedRows[] = {
    {"monitoring_service_type", "string", "'QUORBAL_MONITORING'"},
    {"monitoring_service_address", "string", nullptr},
    {"monitoring_service_port", "string", nullptr},
    {"monitoring_getting_tasks", "bool", "'true'"},
    {"monitoring_request_frequency", "int", "20000"},
    {"quorbal_monitoring_client_secret", "encrypted_string", "''"},
    {"quorbal_monitoring_device_id", "string", nullptr},
    {"file_storage_service_address", "string", nullptr},
    {"file_storage_service_bucket", "string", nullptr},
    {"file_storage_service_login", "encrypted_string", nullptr},
    {"file_storage_service_password", "encrypted_string", "''"},
    {"logging_level", "string", "'info'"},
    {"device_port", "string", nullptr},
    {kImagesFolderKey, "string", nullptr},
    {"device_ip", "string", nullptr},
    {"recognition_image_sending_enable", "bool", "'true'"},
};

constexpr char kEncryptedType[] = "encrypted_string";

// The parameters of the seed script, in the order of the rows that take one. A credential is left empty
// when `blankCredentials`: it is stored enciphered by a later step and never reaches the table in clear.
std::vector<std::string> seedParameters(const std::string& imagesFolder, const SeedValues& seeds,
                                        bool blankCredentials) {
    std::vector<std::string> parameters;
    for (const auto& row : kSeedRows) {
        if (row.literal != nullptr) continue;
        if (std::string(row.key) == kImagesFolderKey) {
            parameters.push_back(imagesFolder);
        } else if (blankCredentials && std::string(row.type) == kEncryptedType) {
            parameters.emplace_back();
        } else {
            const auto found = seeds.find(row.key);
            parameters.push_back(found == seeds.end() ? std::string() : found->second);
        }
    }
    return parameters;
}

// Settings added after the first release: how fast a backlog drains and how much a station keeps.
const SeedRow kDeliveryRows[] = {
    {"monitoring_recognitions_per_pass", "int", "1"},
    {"recognition_queue_max_count", "int", "100000"},
    // In MiB: an "int" setting holds 32 bits.
    {"recognition_images_max_mb", "int", "2048"},
    {"log_retention_days", "int", "90"},
};

template <size_t N>
std::string seedScript(const SeedRow (&rows)[N]) {
    std::string script;
    for (const auto& row : rows) {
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

// Stores each seedable credential enciphered: the seed given at this start (the row was seeded empty),
// or else the value an earlier version seeded in clear. A value already in the cipher's form stays, and
// so does everything when the key that sealed the other credentials is missing: a new key must not
// appear behind the operator's back (the login then stays as it is until the key is back).
void encipherSeededCredentials(Poco::Data::Session& session, const ConfigCipher& cipher, const SeedValues& seeds) {
    using namespace Poco::Data::Keywords;
    if (!cipher.hasPassphrase()) return;
    for (const auto& row : kSeedRows) {
        if (row.literal != nullptr || std::string(row.type) != kEncryptedType) continue;
        std::string key = row.key;
        std::vector<std::string> stored;
        session << "SELECT value FROM configurations WHERE key = ? AND type = ?", use(key),
            bind(std::string(kEncryptedType)), into(stored), now;
        if (stored.empty()) continue;
        const auto seeded = seeds.find(key);
        const bool fresh = seeded != seeds.end();
        std::string value = fresh ? seeded->second : stored.front();
        if (value.empty() || (!fresh && looksEnciphered(value))) continue;
        std::string enciphered = cipher.encryptValue(value);
        session << "UPDATE configurations SET value = ?, updated_at = CURRENT_TIMESTAMP WHERE key = ?",
            use(enciphered), use(key), now;
    }
}
// Recognitions the service refused for good, kept with the whole queue row (under its queue id, so that a
// retry puts it back in its place), its candidates as a JSON array, and the service's answer.
const char* const kRejectedRecognitions = R"sql(
CREATE TABLE rejected_recognitions (
    id INTEGER NOT NULL PRIMARY KEY,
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
    image_url TEXT NULL,
    recognition_values TEXT NOT NULL,
    http_status INTEGER NOT NULL,
    http_reason TEXT NOT NULL,
    reply_body TEXT NOT NULL,
    rejected_at TEXT NOT NULL
);
INSERT OR IGNORE INTO configurations(key, type, value, created_at, updated_at)
    VALUES('rejected_recognitions_max_count', 'int', 1000, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)
)sql";

// What a get_result, a feedback and the delivery look up, found without reading whole tables: the
// statistics keep a row per product and day for a year, and every feedback looks up its product's rows
// and drops the expired ones; the delivery takes the oldest of a backlog, one at a time, under the
// store lock a feedback waits for.
const char* const kRoadIndexes = R"sql(
CREATE INDEX IF NOT EXISTS predictions_by_sid ON predictions (sid);
CREATE INDEX IF NOT EXISTS predictions_by_age ON predictions (created_at);
CREATE INDEX IF NOT EXISTS recognition_queue_by_sid ON recognition_queue (sid);
CREATE INDEX IF NOT EXISTS recognition_queue_by_age ON recognition_queue (created_at, id);
CREATE INDEX IF NOT EXISTS prediction_daily_by_product ON prediction_daily (product_id, date);
CREATE INDEX IF NOT EXISTS prediction_daily_by_age ON prediction_daily (created_at);
CREATE INDEX IF NOT EXISTS prediction_monthly_by_product ON prediction_monthly (product_id, date);
CREATE INDEX IF NOT EXISTS prediction_monthly_by_age ON prediction_monthly (created_at);
CREATE INDEX IF NOT EXISTS prediction_yearly_by_product ON prediction_yearly (product_id, date);
CREATE INDEX IF NOT EXISTS prediction_yearly_by_age ON prediction_yearly (created_at)
)sql";

// What the queue holds, kept by its own statements so that the storage limits and the status read it
// instead of counting a million rows: every recognition, and the pictures of those whose size is known
// (NULL until a pass reads it from the folder; rows of earlier versions start so). A picture file is
// named after its sid and counted on one row only, so another row of the sid that gains a size, or
// goes (its picture with it), or whose picture is sent (and then removed), leaves the others of the sid
// without one.
const char* const kQueueTotals = R"sql(
ALTER TABLE recognition_queue ADD COLUMN picture_bytes INTEGER NULL;
CREATE TABLE recognition_queue_totals (
    id INTEGER NOT NULL PRIMARY KEY CHECK (id = 1),
    recognitions INTEGER NOT NULL,
    pictures INTEGER NOT NULL,
    picture_bytes INTEGER NOT NULL
);
INSERT INTO recognition_queue_totals (id, recognitions, pictures, picture_bytes)
    SELECT 1, COUNT(*), 0, 0 FROM recognition_queue;
CREATE TRIGGER recognition_queue_totals_insert AFTER INSERT ON recognition_queue BEGIN
    UPDATE recognition_queue_totals SET recognitions = recognitions + 1,
        pictures = pictures + (COALESCE(NEW.picture_bytes, 0) > 0),
        picture_bytes = picture_bytes + MAX(COALESCE(NEW.picture_bytes, 0), 0);
    UPDATE recognition_queue SET picture_bytes = 0
        WHERE NEW.picture_bytes > 0 AND sid = NEW.sid AND id <> NEW.id AND picture_bytes > 0;
END;
CREATE TRIGGER recognition_queue_totals_delete AFTER DELETE ON recognition_queue BEGIN
    UPDATE recognition_queue_totals SET recognitions = recognitions - 1,
        pictures = pictures - (COALESCE(OLD.picture_bytes, 0) > 0),
        picture_bytes = picture_bytes - MAX(COALESCE(OLD.picture_bytes, 0), 0);
    UPDATE recognition_queue SET picture_bytes = 0 WHERE sid = OLD.sid AND picture_bytes > 0;
END;
CREATE TRIGGER recognition_queue_totals_picture AFTER UPDATE OF picture_bytes ON recognition_queue BEGIN
    UPDATE recognition_queue_totals SET
        pictures = pictures + (COALESCE(NEW.picture_bytes, 0) > 0) - (COALESCE(OLD.picture_bytes, 0) > 0),
        picture_bytes = picture_bytes + MAX(COALESCE(NEW.picture_bytes, 0), 0) - MAX(COALESCE(OLD.picture_bytes, 0), 0);
END;
CREATE TRIGGER recognition_queue_one_picture_per_sid AFTER UPDATE OF picture_bytes ON recognition_queue
    WHEN NEW.picture_bytes > 0 BEGIN
    UPDATE recognition_queue SET picture_bytes = 0 WHERE sid = NEW.sid AND id <> NEW.id AND picture_bytes > 0;
END;
CREATE TRIGGER recognition_queue_picture_sent AFTER UPDATE OF image_url ON recognition_queue
    WHEN NEW.image_url IS NOT NULL BEGIN
    UPDATE recognition_queue SET picture_bytes = 0 WHERE sid = NEW.sid AND (picture_bytes IS NULL OR picture_bytes > 0);
END;
CREATE INDEX recognition_queue_pictures_by_age ON recognition_queue (created_at, id) WHERE picture_bytes > 0;
CREATE INDEX recognition_queue_unsized ON recognition_queue (id) WHERE picture_bytes IS NULL
)sql";

}  // namespace

std::string seedCameraAddress(const std::string& osName, const std::string& configured) {
    if (!configured.empty()) return configured;
    return osName == "Windows" ? "172.22.0.6" : "172.22.0.7";
}

SeedValues buildSeeds(const std::string& cameraAddress) {
    return {
        {"monitoring_service_address", SEED_MONITORING_SERVICE_ADDRESS},
        {"monitoring_service_port", "443"},
        {"quorbal_monitoring_device_id", ""},
        {"file_storage_service_address", SEED_FILE_STORAGE_ADDRESS},
        {"file_storage_service_bucket", "develop"},
        {"file_storage_service_login", SEED_FILE_STORAGE_LOGIN},
        {"device_port", "80"},
        {"device_ip", cameraAddress},
    };
}

void addAgentMigrations(MigrationRunner& runner, const std::string& imagesFolder, const std::string& cameraAddress,
                        const OpenConfigCipher& openCipher) {
    addAgentMigrations(runner, imagesFolder, [&cameraAddress] { return buildSeeds(cameraAddress); }, openCipher);
}

void addAgentMigrations(MigrationRunner& runner, const std::string& imagesFolder,
                        const std::function<SeedValues()>& seeds, const OpenConfigCipher& openCipher) {
    runner.add("db_initials", kDbInitials);
    // An existing database never reads the seeds again.
    const bool seeded = runner.isApplied("config_initials");
    const SeedValues seedValues = seeded ? SeedValues{} : seeds();
    runner.add("config_initials", seedScript(kSeedRows),
               seeded ? std::vector<std::string>{}
                      : seedParameters(imagesFolder, seedValues, static_cast<bool>(openCipher)));
    runner.add("db_add_statistic", statisticsTable("prediction_daily") + ";\n" + statisticsTable("prediction_monthly") +
                                       ";\n" + statisticsTable("prediction_yearly"));
    runner.add("config_delivery_limits", seedScript(kDeliveryRows));
    // Remote hosts allowed to use the admin routes besides this PC: none until an operator names some.
    runner.add("config_admin_allowed_hosts",
               "INSERT OR IGNORE INTO configurations(key, type, value, created_at, updated_at) "
               "VALUES('admin_allowed_hosts', 'string', '', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)");
    // Credentials seeded in clear by earlier versions, and those seeded at this start, stored enciphered.
    if (openCipher) {
        runner.add("config_encrypt_seeded_login", [openCipher, seedValues](Poco::Data::Session& session) {
            encipherSeededCredentials(session, openCipher(session), seedValues);
        });
    }
    // DNS names the station answers to and origins of browser-based point-of-sale apps: none at first.
    runner.add("config_browser_allowances",
               "INSERT OR IGNORE INTO configurations(key, type, value, created_at, updated_at) "
               "VALUES('allowed_host_names', 'string', '', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP), "
               "('allowed_origins', 'string', '', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)");
    runner.add("db_rejected_recognitions", kRejectedRecognitions);
    runner.add("db_road_indexes", kRoadIndexes);
    // Credentials over plain HTTP to another host: refused until an operator on this PC allows it.
    runner.add("config_plain_http_credentials",
               std::string("INSERT OR IGNORE INTO configurations(key, type, value, created_at, updated_at) "
                           "VALUES('") +
                   kPlainHttpCredentialsKey + "', 'bool', 'false', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)");
    // A cap on the day's log, so that a flood of requests cannot fill the disk the database shares.
    runner.add("config_log_day_cap",
               std::string("INSERT OR IGNORE INTO configurations(key, type, value, created_at, updated_at) VALUES('") +
                   kLogDayCapKey + "', 'int', 100, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)");
    runner.add("config_camera_request_timeout",
               "INSERT OR IGNORE INTO configurations(key, type, value, created_at, updated_at) "
               "VALUES('camera_request_timeout_ms', 'int', 10000, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)");
    runner.add("db_queue_totals", kQueueTotals);
}

}  // namespace quorbal::Engine::Test
