// Feedback recording rate of the agent's database session against plain SQLite on the same disk.
// Prints rates and their ratios; not a test: the figures depend on the machine's disk.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <Poco/Data/Session.h>
#include <Poco/JSON/Object.h>
#include <sqlite3.h>

#include "camera-sim/camera_sim_server.h"
#include "config_store.h"
#include "database.h"
#include "group_commit.h"
#include "driver.h"
#include "log_holder.h"
#include "migration_runner.h"
#include "agent_migrations.h"
#include "recognition_recorder.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quorbal::Engine;
using namespace quorbal::Engine::Test;
using Poco::Data::Keywords::now;

// An empty folder means that --dir was not given, and main then refuses to run.
struct Setup {
    std::string folder;
    int count = 300;
};

// Converts to fractional seconds first, so short runs are not rounded: 300 feedbacks in 1.5 s give
// 200.
double perSecond(int count, Clock::duration elapsed) {
    return count / std::chrono::duration<double>(elapsed).count();
}

// Accepts DONE and ROW as well, since sqlite3_step reports success with them. The message is the
// connection's latest error, so the check must directly follow the call it judges.
void check(int code, sqlite3* db) {
    if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW)
        throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
}

// The same rows one feedback writes (one queue row, three candidates), with SQLite's defaults and
// nothing else around them.
double rawSqliteRate(const Setup& setup, const std::string& name) {
    // The tables are created without IF NOT EXISTS, so a database left by an earlier run in the
    // same folder makes this throw.
    const std::string path = setup.folder + "/" + name + ".db";
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> holder(db, sqlite3_close);
    check(sqlite3_exec(db,
                       "CREATE TABLE q (id INTEGER PRIMARY KEY AUTOINCREMENT, sid TEXT NOT NULL, code TEXT NOT NULL);"
                       "CREATE TABLE v (id INTEGER PRIMARY KEY AUTOINCREMENT, rid INTEGER NOT NULL, top INTEGER "
                       "NOT NULL, code TEXT NOT NULL)",
                       nullptr, nullptr, nullptr),
          db);
    sqlite3_stmt* row = nullptr;
    sqlite3_stmt* value = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO q (sid, code) VALUES (?, '1002') RETURNING id", -1, &row, nullptr), db);
    check(sqlite3_prepare_v2(db, "INSERT INTO v (rid, top, code) VALUES (?, ?, '1001')", -1, &value, nullptr), db);
    // Opening, schema and statement preparation stay outside the measured time.
    const auto start = Clock::now();
    for (int i = 0; i < setup.count; ++i) {
        const std::string sid = "sid-" + std::to_string(i);
        // One explicit transaction makes the four inserts a single commit; otherwise each insert
        // would commit, and wait for the disk, on its own.
        check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
        sqlite3_bind_text(row, 1, sid.c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(row), db);
        // RETURNING delivers the new id as a result row, which must be read before the reset
        // discards it. The reset in turn is needed before the next round can bind new values.
        const sqlite3_int64 id = sqlite3_column_int64(row, 0);
        sqlite3_reset(row);
        for (int top = 1; top <= 3; ++top) {
            sqlite3_bind_int64(value, 1, id);
            sqlite3_bind_int(value, 2, top);
            check(sqlite3_step(value), db);
            sqlite3_reset(value);
        }
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    }
    // Taken before the statements are finalized, so clean-up is not measured. They must be
    // finalized before holder closes the connection, because sqlite3_close refuses while prepared
    // statements remain.
    const auto elapsed = Clock::now() - start;
    sqlite3_finalize(row);
    sqlite3_finalize(value);
    return perSecond(setup.count, elapsed);
}

// Feedbacks recorded through the agent's handler against the camera simulator; `journal` overrides the
// session's journal mode when not empty (the agent's setting before the write-ahead log).
double agentRate(const Setup& setup, const std::string& name, const std::string& journal, std::uint16_t cameraPort) {
    const std::string home = setup.folder + "/" + name;
    std::filesystem::create_directories(home + "/images");
    Poco::Data::Session session = openDatabase(home + "/service.db");
    // Comes before the migrations, so they and the measured writes all run in the chosen mode. An
    // empty journal keeps whatever openDatabase has set.
    if (!journal.empty()) session << "PRAGMA journal_mode = " + journal, now;
    {
        MigrationRunner migrations(session);
        addAgentMigrations(migrations, home + "/images", "127.0.0.1");
        migrations.run();
    }
    // Declared before writes, which works with this mutex, so that it is destroyed after it.
    std::mutex storeMutex;
    GroupCommit writes(storeMutex, session);
    ConfigMap config;
    config["product_prediction_data_folder_path"] = home + "/images";
    const auto driver = std::make_shared<Driver::SightraDriver>("127.0.0.1", cameraPort);

    // Sums only the time spent in handleResultFeedback. Each round first needs a fresh
    // recognition, whose sid the feedback refers to, and that request stays out of the figure.
    Clock::duration recording{};
    for (int i = 0; i < setup.count; ++i) {
        const auto result = handleGetResult(driver, writes);
        const auto data = result->getObject("data");
        if (!data) throw std::runtime_error("get_result failed");
        Poco::JSON::Object body;
        body.set("sid", data->getValue<std::string>("sid"));
        body.set("id", "1002");
        body.set("method_of_selection", "recognition");
        const auto start = Clock::now();
        const auto reply = handleResultFeedback(body, driver, writes, config);
        recording += Clock::now() - start;
        // A rejected feedback ends the benchmark, since counting it would distort the rate.
        if (reply->getValue<int>("code") != 0) throw std::runtime_error("result_feedback failed");
    }
    return perSecond(setup.count, recording);
}

}  // namespace

int main(int argc, char** argv) {
    Setup setup;
    // Options are read in pairs: an unknown one is skipped with its value, and a last option
    // without a value is ignored. Text that is not a number makes atoi return 0, which is raised
    // to 1, so the loops run at least once.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--dir") setup.folder = argv[i + 1];
        else if (option == "--count") setup.count = std::max(1, std::atoi(argv[i + 1]));
    }
    // Wrong usage exits with 2, a failure during the run with 1.
    if (setup.folder.empty()) {
        std::cerr << "usage: feedback_rate_bench --dir FOLDER [--count N]\n";
        return 2;
    }
    try {
        // Must come first: creating the log folder also creates its parent, the benchmark folder,
        // which sqlite3_open would not create itself. It also gives the agent's code a real logger
        // before it runs.
        quorbal::LogHolder::instance().init(setup.folder + "/logs");
        quorbal::CameraSim::SimOptions cameraOptions;
        // Port 0 lets the system pick a free port, so the actual number is read from camera.port()
        // after the start.
        cameraOptions.port = 0;
        cameraOptions.logRequests = false;
        quorbal::CameraSim::CameraSimServer camera(cameraOptions);
        camera.start();

        // Two rounds each, alternated, best kept: the disk's noise hits both sides alike.
        double raw = 0, before = 0, after = 0;
        // The round number in each name gives every run its own database: raw0, before0 and
        // after0, then raw1, before1 and after1.
        for (int round = 0; round < 2; ++round) {
            const std::string tag = std::to_string(round);
            raw = std::max(raw, rawSqliteRate(setup, "raw" + tag));
            before = std::max(before, agentRate(setup, "before" + tag, "DELETE", camera.port()));
            after = std::max(after, agentRate(setup, "after" + tag, "", camera.port()));
        }
        camera.stop();
        // Rates and ratios both show two decimals; 90 /s against a reference of 120 /s prints as
        // 0.75.
        std::cout.setf(std::ios::fixed);
        std::cout.precision(2);
        std::cout << "feedbacks per run:                                   " << setup.count << "\n"
                  << "reference, plain SQLite (rollback journal, FULL):    " << raw << " /s\n"
                  << "agent, rollback journal + synchronous=FULL (before): " << before << " /s  ratio to reference "
                  << before / raw << "\n"
                  << "agent, WAL + synchronous=FULL (after):               " << after << " /s  ratio to reference "
                  << after / raw << "\n"
                  << "after / before:                                      " << after / before << "\n";
    } catch (const std::exception& error) {
        std::cerr << "feedback_rate_bench: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
