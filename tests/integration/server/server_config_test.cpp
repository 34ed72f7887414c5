#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <Poco/Data/Session.h>
#include <Poco/File.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent_shell.h"
#include "data_folders.h"
#include "database.h"
#include "log_reader.h"
#include "server.h"
#include "temp_home.h"

namespace quorbal::Engine::Test {
namespace {

using namespace Poco::Data::Keywords;

struct Reply {
    int status = 0;
    std::string body;
};

// Opens a new connection for each request, so no keep-alive state passes from one to the next. An
// HTTP error status comes back in the Reply like any other, while a refused or broken connection
// throws.
Reply call(std::uint16_t port, const std::string& method, const std::string& path, const std::string& body = {}) {
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    Poco::Net::HTTPRequest request(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
    request.setContentType("application/json");
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::istream& stream = session.receiveResponse(response);
    Reply reply{static_cast<int>(response.getStatus()), {}};
    // The stream belongs to the session, so the body is copied out before the session is destroyed
    // at the return.
    Poco::StreamCopier::copyToString(stream, reply.body);
    return reply;
}

// Throws when the text is not JSON or its top level is not an object, so the calling test fails
// here instead of going on with a null pointer.
Poco::JSON::Object::Ptr parse(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

class ServerConfigTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The server goes first, because its database lies inside the folder that is removed next.
        server_.reset();
        Testing::removeTree(folder_);
    }

    // For a restart, reset server_ before calling this: the assignment destroys the old server
    // only after the new one is constructed, so two servers would otherwise have the same database
    // open.
    void startServer() {
        server_ = std::make_unique<Server>(0, path_);
        server_->start();
    }
    Reply post(const std::string& path, const std::string& body) {
        return call(server_->boundPort(), "POST", path, body);
    }
    // The stored rows, "key type value", in key order.
    std::vector<std::string> storedRows() {
        Poco::Data::Session session = openDatabase(path_);
        std::vector<std::string> rows;
        // updated_at is part of the text, so a row rewritten with the same value but a new time
        // also makes two snapshots differ. The fixed order lets whole vectors be compared.
        session << "SELECT key || ' ' || type || ' ' || value || ' ' || updated_at FROM configurations ORDER BY key",
            into(rows), now;
        return rows;
    }

    // Must stay declared before path_, whose initializer reads it; members are initialized in
    // declaration order.
    std::string folder_ = Testing::makeScratchFolder("server-config");
    std::string path_ = folder_ + "/service.db";
    std::unique_ptr<Server> server_;
};

TEST_F(ServerConfigTest, FirstStartMigratesAndASecondStartKeepsTheChanges) {
    startServer();
    const auto messages = Testing::logMessages();
    const std::vector<std::string> steps = {"Saved images location: " + getImagesFolder() + ";",
                                            "initMonitoring() called;", "Monitoring class started;"};
    auto at = messages.begin();
    for (const auto& step : steps) {
        at = std::find(at, messages.end(), step);
        EXPECT_NE(at, messages.end()) << "case: " << step << " (in this order)";
    }

    struct stat info {};
    ASSERT_EQ(stat((getAppDataFolder() + "config.key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_EQ(post("/api/agent/set_config", R"({"device_port":"81"})").body, R"({"code":0,"data":null})");
    EXPECT_EQ(Testing::logCount("Monitoring started after reinit;"), 1u);
    const auto rowsAfterSave = storedRows();
    server_.reset();

    startServer();
    EXPECT_EQ(storedRows(), rowsAfterSave) << "no seed row is applied again";
    EXPECT_EQ(post("/api/agent/get_config", R"({"keys":["device_port"]})").body,
              R"({"code":0,"data":{"device_port":"81"}})");
    Poco::Data::Session session = openDatabase(path_);
    int migrations = 0;
    session << "SELECT COUNT(*) FROM migrations", into(migrations), now;
    EXPECT_EQ(migrations, 13);
}

TEST_F(ServerConfigTest, SetConfigThenGetConfigOverHttp) {
    startServer();
    const Reply saved = post("/api/agent/set_config",
                             R"({"device_ip":"127.0.0.2","monitoring_request_frequency":15000,"ratio":2.5,)"
                             R"("flag":false,"file_storage_service_password":"pw-Zq81"})");
    EXPECT_EQ(saved.status, 200);
    EXPECT_EQ(saved.body, R"({"code":0,"data":null})");

    const Reply all = post("/api/agent/get_config", "{}");
    const auto data = parse(all.body)->getObject("data");
    EXPECT_EQ(data->size(), 27u - 3u + 2u) << "every setting but the three credentials";
    EXPECT_EQ(data->getValue<std::string>("device_ip"), "127.0.0.2");
    EXPECT_EQ(data->get("monitoring_request_frequency").convert<std::string>(), "15000");
    EXPECT_TRUE(data->get("monitoring_request_frequency").isInteger());
    EXPECT_EQ(data->getValue<double>("ratio"), 2.5);
    EXPECT_EQ(data->get("flag").type(), typeid(bool));
    EXPECT_TRUE(data->get("monitoring_getting_tasks").extract<bool>());
    for (const char* key :
         {"file_storage_service_password", "quorbal_monitoring_client_secret", "file_storage_service_login"})
        EXPECT_FALSE(data->has(key)) << "case: " << key;
    EXPECT_EQ(all.body.find("pw-Zq81"), std::string::npos);

    const struct {
        const char* name;
        std::string path, body, reply;
    } rows[] = {
        {"requested keys", "/api/agent/get_config", R"({"keys":["device_ip","nope"]})",
         R"({"code":0,"data":{"device_ip":"127.0.0.2"}})"},
        {"a credential is never returned", "/api/agent/get_config", R"({"keys":["file_storage_service_password"]})",
         R"({"code":0,"data":{}})"},
        {"extra segments", "/api/agent/get_config/extra", R"({"keys":["flag"]})", R"({"code":0,"data":{"flag":false}})"},
        {"empty key list is every key", "/api/agent/get_config", R"({"keys":[]})", all.body},
        {"keys not an array is every key", "/api/agent/get_config", R"({"keys":"device_ip"})", all.body},
    };
    for (const auto& row : rows) EXPECT_EQ(post(row.path, row.body).body, row.reply) << "case: " << row.name;

    // Stored encrypted; the map and a restart give the plain text back.
    const auto stored = storedRows();
    const auto password = std::find_if(stored.begin(), stored.end(), [](const std::string& row) {
        return row.rfind("file_storage_service_password ", 0) == 0;
    });
    ASSERT_NE(password, stored.end());
    EXPECT_EQ(password->rfind("file_storage_service_password encrypted_string ", 0), 0u) << *password;
    EXPECT_EQ(password->find("pw-Zq81"), std::string::npos) << *password;
    server_.reset();
    startServer();
    std::lock_guard<std::mutex> lock(server_->storeMutex());
    EXPECT_EQ(server_->config().at("file_storage_service_password").convert<std::string>(), "pw-Zq81");
    EXPECT_EQ(server_->config().at("monitoring_request_frequency").type(), typeid(int));
}

TEST_F(ServerConfigTest, BadSetConfigChangesNothing) {
    startServer();
    const auto rowsBefore = storedRows();
    const std::string configBefore = post("/api/agent/get_config", "{}").body;
    // The first four bodies put a valid setting "a" beside the bad device_ip, so a save that
    // applied settings one by one could leave "a" behind. 18446744073709551615 is the largest
    // unsigned 64-bit number and does not fit a signed one.
    const struct {
        const char* name;
        std::string body;
    } rows[] = {
        {"null", R"({"a":"x","device_ip":null})"},
        {"array value", R"({"a":"x","device_ip":["127.0.0.3"]})"},
        {"object value", R"({"a":"x","device_ip":{"v":1}})"},
        {"unsigned value", R"({"a":"x","device_ip":18446744073709551615})"},
        {"not an object", R"(["device_ip"])"},
        {"not JSON", "device_ip=1"},
    };
    for (const auto& row : rows) {
        const Reply reply = post("/api/agent/set_config", row.body);
        EXPECT_EQ(reply.status, 500) << "case: " << row.name;
        EXPECT_EQ(reply.body, "") << "case: " << row.name;
        // The rows and the served settings are both compared after each body, so a partial change
        // is pinned to the case that made it.
        EXPECT_EQ(storedRows(), rowsBefore) << "case: " << row.name;
        EXPECT_EQ(post("/api/agent/get_config", "{}").body, configBefore) << "case: " << row.name;
    }
    // A successful save writes this line, so a count of zero shows that no rejected body restarted
    // monitoring.
    EXPECT_EQ(Testing::logCount("Monitoring started after reinit;"), 0u);

    // Other methods and commands stay unrouted.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/agent/set_config"}, {"GET", "/api/agent/get_config"}, {"POST", "/api/agent/nope"},
             {"POST", "/api/agent"}}) {
        EXPECT_EQ(call(server_->boundPort(), method, path, "{}").status, 404) << "case: " << method << " " << path;
    }
}

// A lost key file is never replaced in silence: the credentials encrypted with it count as absent
// (the worker still starts), and a new key comes with the next saved credential.
TEST_F(ServerConfigTest, ALostKeyFileIsReplacedOnlyWithTheNextSavedCredential) {
    startServer();
    post("/api/agent/set_config", R"({"quorbal_monitoring_client_secret":"pw-Zq81"})");
    server_.reset();
    const std::string keyFile = getAppDataFolder() + "config.key";
    // Read before the file is removed; it is needed later to show that the new key differs and
    // that the old one never reached the log.
    const std::string oldKey = Testing::readFile(keyFile);
    Poco::File(keyFile).remove();

    startServer();
    EXPECT_TRUE(Testing::logContains("Configuration key file " + keyFile +
                                     " is missing while encrypted values are stored for: "
                                     "file_storage_service_login, quorbal_monitoring_client_secret; they are "
                                     "treated as absent, and a new key "
                                     "is made when a credential is next saved;"));
    EXPECT_FALSE(Poco::File(keyFile).exists());
    // at throws for a key that is not in the map, so an empty result means the setting is present
    // with an empty value. The lock is released on return, before the next request is posted.
    const auto held = [this](const std::string& key) {
        std::lock_guard<std::mutex> lock(server_->storeMutex());
        return server_->config().at(key).convert<std::string>();
    };
    EXPECT_EQ(held("quorbal_monitoring_client_secret"), "");
    // The seeded login is enciphered like every credential, so it goes with the key.
    EXPECT_EQ(held("file_storage_service_login"), "");
    EXPECT_TRUE(Testing::logContains("Loaded monitoring settings from config;"));

    EXPECT_EQ(post("/api/agent/set_config", R"({"device_port":"81"})").body, R"({"code":0,"data":null})");
    // device_port is no credential, so saving it needs no key and must not create one.
    EXPECT_FALSE(Poco::File(keyFile).exists());
    EXPECT_EQ(post("/api/agent/set_config", R"({"file_storage_service_password":"pw-Px22"})").body,
              R"({"code":0,"data":null})");
    ASSERT_TRUE(Poco::File(keyFile).exists());
    EXPECT_NE(Testing::readFile(keyFile), oldKey);
    server_.reset();

    startServer();
    EXPECT_EQ(held("file_storage_service_password"), "pw-Px22");
    EXPECT_EQ(held("quorbal_monitoring_client_secret"), "") << "encrypted with the lost key";
    // Now a key file exists, so the old row is tried with the new key and fails. The count covers
    // the whole log: the earlier start, which found no key at all, did not write this line.
    EXPECT_EQ(Testing::logCount("Configuration value of quorbal_monitoring_client_secret could not be decrypted, "
                                "treated as absent;"),
              1u);
    const std::string log = Testing::readFile(Testing::todayLogPath());
    for (const std::string& secret :
         std::vector<std::string>{"pw-Zq81", "pw-Px22", oldKey, Testing::readFile(keyFile)})
        EXPECT_EQ(log.find(secret), std::string::npos) << "case: " << secret;
}

// The set-aside copies of the database in the folder.
std::vector<std::string> setAsideFiles(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind("service.db.damaged-", 0) == 0) found.push_back(entry.path().string());
    return found;
}

TEST_F(ServerConfigTest, ADatabaseThatIsNotOneIsSetAsideAndAFreshOneServes) {
    const std::string garbage = "this is not a database, just some text long enough to have a header.....";
    Testing::writeFile(path_, garbage);
    startServer();

    const auto aside = setAsideFiles(folder_);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(Testing::readFile(aside[0]), garbage);
#ifndef _WIN32
    // Windows keeps an access list instead, of which its C runtime reports no mode bits (0666).
    struct stat info {};
    ASSERT_EQ(stat(aside[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif

    EXPECT_EQ(post("/api/agent/set_config", R"({"device_port":"81"})").body, R"({"code":0,"data":null})");
    const auto database = parse(call(server_->boundPort(), "GET", "/api/agent/status").body)
                              ->getObject("data")
                              ->getObject("database");
    EXPECT_TRUE(std::regex_match(database->getValue<std::string>("recovered"),
                                 std::regex("database recovered at \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ: "
                                            "0 of \\? recognitions, 0 settings salvaged")))
        << database->getValue<std::string>("recovered");
    EXPECT_TRUE(database->isNull("recording"));
    server_.reset();

    // The next start finds a healthy database: nothing more is set aside, the change is kept.
    startServer();
    EXPECT_EQ(setAsideFiles(folder_).size(), 1u);
    EXPECT_EQ(post("/api/agent/get_config", R"({"keys":["device_port"]})").body,
              R"({"code":0,"data":{"device_port":"81"}})");
}

TEST_F(ServerConfigTest, ADatabaseThatCannotBeWrittenLeavesTheAgentServingWithoutRecording) {
    // Read-only with migrations still to apply: nothing is migrated in it, the agent runs on a store in memory.
    { openDatabase(path_) << "CREATE TABLE unrelated (x TEXT)", now; }
    server_ = std::make_unique<Server>(0, "file:" + path_ + "?mode=ro");
    server_->start();
    {
        Poco::Data::Session session = openDatabase(path_);
        int tables = 0;
        session << "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'", into(tables), now;
        EXPECT_EQ(tables, 1) << "nothing was migrated";
    }
    EXPECT_EQ(post("/api/agent/get_config", R"({"keys":["logging_level"]})").body,
              R"({"code":0,"data":{"logging_level":"info"}})");
    EXPECT_NE(post("/api/agent/set_config", R"({"device_port":"81"})").body, R"({"code":0,"data":null})");
    const auto database = parse(call(server_->boundPort(), "GET", "/api/agent/status").body)
                              ->getObject("data")
                              ->getObject("database");
    EXPECT_EQ(database->getValue<std::string>("recording").rfind("recording off: ", 0), 0u)
        << database->getValue<std::string>("recording");
    EXPECT_TRUE(setAsideFiles(folder_).empty());
}

TEST_F(ServerConfigTest, TheShellSetsADatabaseThatIsNotOneAsideAndServes) {
    Testing::writeFile(getDatabasePath(), std::string(4096, 'x'));
    createServer();
    stopServer();
    size_t reported = 0;
    for (const auto& message : Testing::logMessages()) {
        EXPECT_NE(message.rfind("Failed to create server: ", 0), 0u) << message;
        if (message.rfind("Database ", 0) == 0 && message.find("was damaged (file is not a database)") != std::string::npos)
            ++reported;
    }
    EXPECT_EQ(reported, 1u);
}

}  // namespace
}  // namespace quorbal::Engine::Test
