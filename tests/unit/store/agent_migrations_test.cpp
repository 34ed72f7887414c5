/*
 * Runs the agent's migrations against real SQLite files and inspects what they leave behind:
 * schema, seeded settings, recorded names and the stored login. The fixture opens a database in a
 * scratch folder, and its helpers migrate it and read it back through the same session. Migrating
 * twice on one database plays a later start, because what has been applied is recorded in the
 * `migrations` table and not in the runner. Several tests edit that table between two runs to
 * imitate a database left by another build.
 */
#include <string>
#include <vector>

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include "agent_migrations.h"
#include "config_cipher.h"
#include "database.h"
#include "migration_runner.h"
#include "seed_defaults.h"
#include "temp_home.h"

namespace quorbal::Engine::Test {
namespace {

using namespace Poco::Data::Keywords;

TEST(SeedCameraAddress, TakesTheBuildSettingElseThePlatformDefault) {
    // Only "Windows" has a default of its own; any other system name, such as "Darwin", shares the
    // Linux one. An empty configured value means that the build sets none.
    const struct {
        const char* name;
        std::string os, configured, expected;
    } rows[] = {
        {"windows default", "Windows", "", "172.22.0.6"},
        {"linux default", "Linux", "", "172.22.0.7"},
        {"other platform", "Darwin", "", "172.22.0.7"},
        {"build setting wins", "Linux", "127.0.0.1", "127.0.0.1"},
        {"build setting wins on windows", "Windows", "127.0.0.2", "127.0.0.2"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(seedCameraAddress(row.os, row.configured), row.expected) << "case: " << row.name;
}

// Gives each test a scratch folder and an open database of its own, so that rows and recorded
// migrations cannot leak from one test to the next.
class AgentMigrationsTest : public ::testing::Test {
protected:
    void TearDown() override { Testing::removeTree(folder_); }

    // Builds a new runner on each call, so a second call knows about the first only through the
    // database. No cipher source is passed, which leaves out the step that enciphers the login.
    void migrate(const std::string& imagesFolder = "/images") {
        MigrationRunner runner(session_);
        addAgentMigrations(runner, imagesFolder, "127.0.0.1");
        runner.run();
    }
    // As the agent migrates at its start: with the credential cipher.
    void migrateWith(const ConfigCipher& cipher) {
        // The extra argument is a function that receives the session and returns the cipher;
        // passing it adds the step recorded as `config_encrypt_seeded_login`.
        MigrationRunner runner(session_);
        addAgentMigrations(runner, "/images", "127.0.0.1", [&cipher](Poco::Data::Session&) { return cipher; });
        runner.run();
    }
    // Reads the raw column without deciphering it. If the row is missing, `at(0)` throws and the
    // test fails instead of comparing with an empty text.
    std::string storedLogin() {
        return column<std::string>("SELECT value FROM configurations WHERE key = 'file_storage_service_login'").at(0);
    }
    // Collects the single column of a query over all its rows; `now` executes the statement at
    // once, so the vector is filled before it is returned.
    template <typename T>
    std::vector<T> column(const std::string& query) {
        std::vector<T> values;
        session_ << query, into(values), now;
        return values;
    }
    // "name:TYPE" with "!" for NOT NULL, "*" for the primary key and "=default".
    std::string columns(const std::string& table) {
        std::string text;
        Poco::Data::Statement info(session_);
        std::string name, type, fallback;
        int notNull = 0, key = 0;
        // The targets are single variables, so `range(0, 1)` limits each execution to one row and
        // the loop fetches the columns one after another. `ifnull` turns a missing default into an
        // empty text, which is then left out.
        info << "SELECT name, type, \"notnull\", ifnull(dflt_value, ''), pk FROM pragma_table_info('" + table + "')",
            into(name), into(type), into(notNull), into(fallback), into(key), range(0, 1);
        while (!info.done()) {
            if (info.execute() == 0) break;
            // An `id` column of type INTEGER with both flags set becomes "id:INTEGER!*"; a
            // nullable one without a default stays plain, like "top1:TEXT".
            text += (text.empty() ? "" : " ") + name + ":" + type + (notNull ? "!" : "") + (key ? "*" : "") +
                    (fallback.empty() ? "" : "=" + fallback);
        }
        return text;
    }

    // Must stay declared before `session_`: members are initialised in order of declaration, and
    // opening the database needs the folder's path.
    std::string folder_ = Testing::makeScratchFolder("agent-migrations");
    Poco::Data::Session session_ = openDatabase(folder_ + "/service.db");
};

TEST_F(AgentMigrationsTest, CreateTheSchemaAsDesigned) {
    migrate();
    // Ordering by id gives the order of application, so moving a migration fails here as well as
    // adding or renaming one.
    EXPECT_EQ(column<std::string>("SELECT name FROM migrations ORDER BY id"),
              (std::vector<std::string>{"db_initials", "config_initials", "db_add_statistic", "config_delivery_limits",
                                        "config_admin_allowed_hosts", "config_browser_allowances",
                                        "db_rejected_recognitions", "db_road_indexes",
                                        "config_plain_http_credentials", "config_log_day_cap",
                                        "config_camera_request_timeout", "db_queue_totals"}));

    // The shared beginnings keep related tables in step: `record` opens most tables, and `queued`
    // holds the columns that a rejected recognition has in common with a queued one.
    const std::string record = "id:INTEGER!* created_at:INTEGER! updated_at:INTEGER! ";
    const std::string statistics =
        record +
        "date:INTEGER! product_id:TEXT! weightings_count:INTEGER! top_1_count:INTEGER! top_2_count:INTEGER! "
        "top_3_count:INTEGER! top_4_count:INTEGER! top_5_count:INTEGER! processed_with_prediction_count:INTEGER! "
        "processed_without_prediction_count:INTEGER! processed_unknown_prediction_count:INTEGER!";
    const std::string queued = record + "sid:TEXT! method_of_selection:TEXT! position_relevance:TEXT! "
                                        "product_code:INTEGER! product_category:TEXT! product_name:TEXT! "
                                        "product_weight:REAL! response_time_ms:INTEGER! image_url:TEXT";
    const std::pair<const char*, std::string> tables[] = {
        {"migrations", "id:INTEGER* name:TEXT! applied_at:TEXT!"},
        {"configurations",
         "key:TEXT* type:TEXT! value:TEXT! created_at:DATETIME=CURRENT_TIMESTAMP updated_at:DATETIME=CURRENT_TIMESTAMP"},
        {"recognition_queue", queued + " picture_bytes:INTEGER"},
        {"rejected_recognitions", queued + " recognition_values:TEXT! http_status:INTEGER! http_reason:TEXT! "
                                           "reply_body:TEXT! rejected_at:TEXT!"},
        {"recognition_values", record + "product_code:TEXT! product_category:TEXT! product_name:TEXT! "
                                        "product_rate:REAL! rid:INTEGER! top:INTEGER!"},
        {"predictions",
         record + "sid:TEXT! response_time_ms:INTEGER! top1:TEXT top2:TEXT top3:TEXT top4:TEXT top5:TEXT"},
        {"prediction_daily", statistics},
        {"prediction_monthly", statistics},
        {"prediction_yearly", statistics},
    };
    for (const auto& [table, expected] : tables) EXPECT_EQ(columns(table), expected) << "case: " << table;

    // The indexes that keys and UNIQUE imply, and those of the point-of-sale road's and the delivery's lookups.
    std::vector<std::string> declared;
    // `rfind` with position 0 can match only at the very start, so this is a prefix test. SQLite
    // gives that prefix to the indexes it creates by itself.
    for (const auto& index : column<std::string>("SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name"))
        if (index.rfind("sqlite_autoindex_", 0) != 0) declared.push_back(index);
    EXPECT_EQ(declared, (std::vector<std::string>{
                            "prediction_daily_by_age", "prediction_daily_by_product", "prediction_monthly_by_age",
                            "prediction_monthly_by_product", "prediction_yearly_by_age", "prediction_yearly_by_product",
                            "predictions_by_age", "predictions_by_sid", "recognition_queue_by_age",
                            "recognition_queue_by_sid", "recognition_queue_pictures_by_age",
                            "recognition_queue_unsized"}));
    // The column listing says nothing about foreign keys, so the constraint is looked for in the
    // CREATE statement that SQLite keeps.
    EXPECT_NE(column<std::string>("SELECT sql FROM sqlite_master WHERE name = 'recognition_values'")
                  .at(0)
                  .find("CONSTRAINT recognition_values_recognition_queue_FK FOREIGN KEY (rid)"),
              std::string::npos);

    // The candidate pair is unique, and deleting a queue row takes its candidates along.
    session_ << "INSERT INTO recognition_queue VALUES (1, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 's', 'm', '1', 5, "
                "'c', 'n', 1.5, 10, NULL, NULL)",
        now;
    // Left open before its last value, `top`, while `rid` is fixed at 1. The pairs (1, 1) and (1,
    // 2) are accepted, and the repeated (1, 2) must throw.
    const std::string value = "INSERT INTO recognition_values(created_at, updated_at, product_code, "
                              "product_category, product_name, product_rate, rid, top) "
                              "VALUES (CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, '5', 'c', 'n', 0.9, 1, ";
    session_ << value + "1)", now;
    session_ << value + "2)", now;
    EXPECT_THROW((session_ << value + "2)", now), Poco::Exception);
    // SQLite cascades a delete only on connections with foreign key enforcement switched on, so
    // the zero count depends on this session having it on.
    session_ << "DELETE FROM recognition_queue WHERE id = 1", now;
    EXPECT_EQ(column<int>("SELECT COUNT(*) FROM recognition_values").at(0), 0);
}

TEST_F(AgentMigrationsTest, SeedTheSettingsInOrder) {
    // The apostrophe would end an SQL text literal early if the path were pasted into the
    // statement unescaped; it has to arrive in the table intact.
    const std::string imagesFolder = "/home/o'brien/Documents/QUORBAL/SightraAgent/images";
    migrate(imagesFolder);
    // Each entry is "key type value", so one that ends in a space has an empty value. The login is
    // typed `encrypted_string` but appears in clear, as this run has no cipher.
    const std::vector<std::string> expected = {
        "monitoring_service_type string QUORBAL_MONITORING",
        "monitoring_service_address string " + SEED_MONITORING_SERVICE_ADDRESS,
        "monitoring_service_port string 443",
        "monitoring_getting_tasks bool true",
        "monitoring_request_frequency int 20000",
        "quorbal_monitoring_client_secret encrypted_string ",
        "quorbal_monitoring_device_id string ",
        "file_storage_service_address string " + SEED_FILE_STORAGE_ADDRESS,
        "file_storage_service_bucket string develop",
        "file_storage_service_login encrypted_string " + SEED_FILE_STORAGE_LOGIN,
        "file_storage_service_password encrypted_string ",
        "logging_level string info",
        "device_port string 80",
        "product_prediction_data_folder_path string " + imagesFolder,
        "device_ip string 127.0.0.1",
        "recognition_image_sending_enable bool true",
        "monitoring_recognitions_per_pass int 1",
        "recognition_queue_max_count int 100000",
        "recognition_images_max_mb int 2048",
        "log_retention_days int 90",
        "admin_allowed_hosts string ",
        "allowed_host_names string ",
        "allowed_origins string ",
        "rejected_recognitions_max_count int 1000",
        "plain_http_credentials_enable bool false",
        "log_day_max_mb int 100",
        "camera_request_timeout_ms int 10000",
    };
    EXPECT_EQ(column<std::string>("SELECT key || ' ' || type || ' ' || value FROM configurations ORDER BY rowid"),
              expected);
    // Numbers are kept as text too. Reading the value into a string would hide a numeric storage
    // class, so SQLite is asked for it directly.
    EXPECT_EQ(column<std::string>("SELECT typeof(value) FROM configurations WHERE key = 'monitoring_request_frequency'")
                  .at(0),
              "text");
    EXPECT_EQ(column<int>("SELECT COUNT(*) FROM configurations WHERE created_at IS NULL OR updated_at IS NULL").at(0),
              0);
}

TEST_F(AgentMigrationsTest, ALaterStartAddsOnlyWhatIsMissing) {
    migrate();
    // Stands for a setting changed by the user, which the next run must not reset to the seeded
    // 80.
    session_ << "UPDATE configurations SET value = '81' WHERE key = 'device_port'", now;
    // As made by a build without the statistics and the delivery settings.
    session_ << "DROP TABLE prediction_daily; DROP TABLE prediction_monthly; DROP TABLE prediction_yearly; "
                "DELETE FROM migrations WHERE name IN ('db_add_statistic', 'config_delivery_limits', 'db_road_indexes', "
                "'config_camera_request_timeout'); "
                "DELETE FROM configurations WHERE key IN ('monitoring_recognitions_per_pass', "
                "'recognition_queue_max_count', 'recognition_images_max_mb', 'log_retention_days', "
                "'camera_request_timeout_ms')",
        now;

    // The different folder must have no effect: `config_initials` is still recorded, so its seeds
    // do not run again and "/images" stays.
    migrate("/elsewhere");
    // The eight names still recorded keep their places, and the four removed ones follow in their
    // usual relative order, since new ids come after the highest one present.
    EXPECT_EQ(column<std::string>("SELECT name FROM migrations ORDER BY id"),
              (std::vector<std::string>{"db_initials", "config_initials", "config_admin_allowed_hosts",
                                        "config_browser_allowances", "db_rejected_recognitions",
                                        "config_plain_http_credentials", "config_log_day_cap", "db_queue_totals",
                                        "db_add_statistic",
                                        "config_delivery_limits", "db_road_indexes", "config_camera_request_timeout"}));
    // Dropping a table drops its indexes, so `db_road_indexes` has to run again to restore two for
    // each of the three statistics tables. The pattern skips `predictions_by_age`, which has an
    // "s" before the underscore.
    EXPECT_EQ(column<int>("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name GLOB 'prediction_*_by_*'").at(0),
              6);
    EXPECT_EQ(column<int>("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name GLOB 'prediction_*'").at(0), 3);
    EXPECT_EQ(column<std::string>("SELECT value FROM configurations WHERE key IN ('device_port', "
                                  "'product_prediction_data_folder_path') ORDER BY key"),
              (std::vector<std::string>{"81", "/images"}));
    // The 22 settings left in place plus the five deleted ones make 27 again; a higher count would
    // mean extra rows.
    EXPECT_EQ(column<int>("SELECT COUNT(*) FROM configurations").at(0), 27);
}

TEST_F(AgentMigrationsTest, ASeedThatFailsHalfwayLeavesNoRows) {
    migrate();
    // A foreign row under a key that the twelfth seed row inserts.
    session_ << "DELETE FROM configurations; DELETE FROM migrations WHERE name = 'config_initials'; "
                "INSERT INTO configurations(key, type, value) VALUES ('logging_level', 'string', 'debug')",
        now;

    // With its name removed, `config_initials` runs again; eleven rows go in before
    // `logging_level` hits the primary key of the existing row and the insert throws.
    EXPECT_THROW(migrate(), Poco::Exception);
    // The eleven earlier rows must be undone together with the failed one, and the existing row
    // must keep "debug" instead of the seeded "info".
    EXPECT_EQ(column<std::string>("SELECT key || '=' || value FROM configurations"),
              std::vector<std::string>{"logging_level=debug"});
    // The failed migration must stay unrecorded, or a later start would skip it and leave the
    // settings unseeded.
    EXPECT_EQ(column<int>("SELECT COUNT(*) FROM migrations WHERE name = 'config_initials'").at(0), 0);
}

// A seeded login is stored like a saved credential: enciphered, at the first start or, for a database an
// earlier version seeded in clear, once at the next start; its value is kept.
TEST_F(AgentMigrationsTest, StoreTheSeededLoginEnciphered) {
    const ConfigCipher cipher("0123456789abcdefghijklmnopqrstuv");
    const struct {
        const char* name;
        bool clearFirst;  // seeded by a version without the step
    } rows[] = {{"fresh database", false}, {"login seeded in clear earlier", true}};
    for (const auto& row : rows) {
        // The row's index names the file, giving 0.db and 1.db. Replacing `session_` points the
        // helpers at the new database, so neither case sees the other's migrations.
        session_ = openDatabase(folder_ + "/" + std::to_string(&row - rows) + ".db");
        if (row.clearFirst) {
            migrate();
            // Confirms the starting point: without the login in clear here, the second case would
            // prove nothing about converting it.
            ASSERT_EQ(storedLogin(), SEED_FILE_STORAGE_LOGIN) << "case: " << row.name;
        }
        // In the second case the other migrations are already recorded, so only the enciphering
        // step is left to run.
        migrateWith(cipher);
        const std::string stored = storedLogin();
        EXPECT_TRUE(looksEnciphered(stored)) << "case: " << row.name << ", stored: " << stored;
        // Looking enciphered is not enough: deciphering with the same key must give back the
        // seeded login, which rules out a damaged or doubly enciphered value.
        EXPECT_EQ(cipher.decryptValue(stored), SEED_FILE_STORAGE_LOGIN) << "case: " << row.name;
        EXPECT_EQ(column<int>("SELECT COUNT(*) FROM migrations WHERE name = 'config_encrypt_seeded_login'").at(0), 1)
            << "case: " << row.name;
        // Once: a later start leaves the enciphered value as it is.
        migrateWith(cipher);
        // Compares the stored text and not the deciphered login, so a rewrite that gave a
        // different text for the same login would show up.
        EXPECT_EQ(storedLogin(), stored) << "case: " << row.name;
    }
}

// Without the key that sealed the other credentials no new key is made behind the operator's back:
// the login stays as it was.
TEST_F(AgentMigrationsTest, LeaveTheLoginWhenNoKeyOpensTheCredentials) {
    migrate();
    // The enciphering step is offered this time, but with a cipher made without a key. The run
    // must still finish without throwing.
    migrateWith(ConfigCipher());
    EXPECT_EQ(storedLogin(), SEED_FILE_STORAGE_LOGIN);
}

}  // namespace
}  // namespace quorbal::Engine::Test
