#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <algorithm>
#include <optional>
#include <regex>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

#include <Poco/Data/Session.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "agent_home.h"
#include "camera-sim/camera_sim_server.h"
#include "child_process.h"
#include "database.h"
#include "http_exchange.h"
#include "temp_home.h"

using namespace quorbal::Testing;
using namespace std::chrono_literals;
using namespace Poco::Data::Keywords;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPage = 4096;
constexpr int kRounds = 3;
const std::string kOk = R"({"code":0,"data":null})";

Poco::JSON::Object::Ptr parseObject(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

Poco::JSON::Object::Ptr agentStatus() {
    const auto reply = httpRequest(kAgentPort, "GET", "/api/agent/status");
    EXPECT_EQ(reply.status, 200);
    return parseObject(reply.body)->getObject("data");
}

std::string setting(const std::string& key) {
    const auto reply = httpRequest(kAgentPort, "POST", "/api/agent/get_config", R"({"keys":[")" + key + R"("]})",
                                   "application/json");
    return parseObject(reply.body)->getObject("data")->getValue<std::string>(key);
}

// A recognition asked for and confirmed as the till does; the sid and the feedback's reply.
struct Round {
    std::string sid;
    std::string feedback;
};

Round tillRound() {
    const auto result = httpRequest(kAgentPort, "GET", "/api/get_result");
    EXPECT_EQ(result.status, 200) << result.body;
    const auto data = parseObject(result.body)->getObject("data");
    if (!data) return {};
    const std::string sid = data->getValue<std::string>("sid");
    const std::string chosen = data->getArray("items")->getObject(0)->getValue<std::string>("id");
    const auto feedback = httpRequest(kAgentPort, "POST", "/api/result_feedback",
                                      R"({"sid":")" + sid + R"(","id":")" + chosen +
                                          R"(","method_of_selection":"recognition"})",
                                      "application/json");
    return {sid, feedback.body};
}

void overwrite(const std::string& path, std::uintmax_t offset, std::size_t length) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    const std::string garbage(length, '\xA5');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

class StoreTrouble : public ::testing::Test {
protected:
    StoreTrouble() : camera_(cameraOptions()) { camera_.start(); }

    std::string dataFolder() const { return home_->path() + "/.local/share/QUORBAL/SightraAgent/"; }
    std::string database() const { return dataFolder() + "service.db"; }
    std::string picture(const std::string& sid) const {
        return home_->path() + "/Documents/QUORBAL/SightraAgent/images/" + sid + ".jpg";
    }

    // True once the agent serves within the time.
    bool startAgent(std::chrono::milliseconds within) {
        agent_.emplace(SIGHTRA_AGENT_BINARY, std::vector<std::string>{}, home_->environment());
        return waitForPort(kAgentPort, within);
    }

    void stopAgent(int signal) {
        agent_->signal(signal);
        const auto code = agent_->waitForExit(30s);
        EXPECT_EQ(code, std::optional<int>(signal == SIGKILL ? -SIGKILL : 0));
        agent_.reset();
    }

    void pointAtCamera() {
        const auto saved = httpRequest(kAgentPort, "POST", "/api/agent/set_config",
                                       R"({"device_ip":"127.0.0.1","device_port":")" +
                                           std::to_string(camera_.port()) + R"("})",
                                       "application/json");
        ASSERT_EQ(saved.body, kOk);
    }

    // A station in use: pointed at the camera, with recognitions queued with their pictures (the
    // monitoring service of the seeds is not there); then ended with `signal`.
    void useStation(int signal) {
        ASSERT_TRUE(startAgent(20s));
        ASSERT_TRUE(home_->waitForTray());
        pointAtCamera();
        for (int i = 0; i < kRounds; ++i) {
            const Round round = tillRound();
            ASSERT_EQ(round.feedback, kOk);
            sids_.push_back(round.sid);
        }
        stopAgent(signal);
    }

    std::vector<std::string> setAside() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dataFolder())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("service.db.damaged-", 0) == 0 && name.find("-wal") == std::string::npos)
                found.push_back(entry.path().string());
        }
        return found;
    }

    std::vector<std::string> queuedSids() {
        Poco::Data::Session session = quorbal::Engine::Test::openDatabase(database());
        std::vector<std::string> sids;
        session << "SELECT sid FROM recognition_queue ORDER BY id", into(sids), now;
        return sids;
    }

    static quorbal::CameraSim::SimOptions cameraOptions() {
        quorbal::CameraSim::SimOptions options;
        options.port = 0;
        options.stepMs = 0;
        return options;
    }

    quorbal::CameraSim::CameraSimServer camera_;
    std::unique_ptr<AgentHome> home_ = std::make_unique<AgentHome>();
    std::optional<ChildProcess> agent_;
    std::vector<std::string> sids_;
};

// Each damage of the table, on a station in use: the agent serves within 3 s, the till's road works, what
// could be read is there, the damaged file is kept aside and the status says what happened.
TEST_F(StoreTrouble, TheAgentComesUpOnADamagedDatabaseAndKeepsWhatCanBeRead) {
    struct Case {
        const char* name;
        int end;  // how the station's last run ended
        std::function<void(const std::string&)> damage;  // of the database at that path
        const char* recovered;  // the status text, as a pattern; null: SQLite itself passes over the damage
        bool settingsKept;
        int queuedAtLeast;
    };
    const std::vector<Case> cases = {
        {"a damaged page", SIGTERM,
         [](const std::string& path) {
             std::int64_t page = 0;
             {
                 Poco::Data::Session session = quorbal::Engine::Test::openDatabase(path);
                 session << "SELECT rootpage FROM sqlite_master WHERE name = 'recognition_queue_by_sid'", into(page),
                     now;
             }
             overwrite(path, static_cast<std::uintmax_t>(page - 1) * kPage, kPage);
         },
         "3 of 3 recognitions, [0-9]+ settings salvaged", true, kRounds},
        {"a truncated file", SIGTERM,
         [](const std::string& path) { fs::resize_file(path, fs::file_size(path) / 2); },
         // The tables' own pages are in the first half; whether the damaged file can still count its rows
         // depends on where the schema's pages fell.
         "3 of (3|\\?) recognitions, [0-9]+ settings salvaged", true, kRounds},
        {"garbage", SIGTERM,
         [](const std::string& path) {
             std::ofstream(path, std::ios::trunc) << std::string(3 * kPage, 'x');
         },
         "0 of \\? recognitions, 0 settings salvaged", false, 0},
        // A torn write-ahead log: SQLite stops reading it at the first frame whose checksum fails.
        {"a damaged write-ahead log", SIGKILL,
         [](const std::string& path) {
             const std::string log = path + "-wal";
             ASSERT_TRUE(fs::exists(log));
             overwrite(log, fs::file_size(log) - kPage, kPage);
         },
         nullptr, true, kRounds - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        home_ = std::make_unique<AgentHome>();
        useStation(c.end);
        if (HasFatalFailure()) return;
        c.damage(database());
        const std::string damaged = readFile(database());

        ASSERT_TRUE(startAgent(3s));
        const auto status = agentStatus()->getObject("database");
        if (c.recovered == nullptr) {
            EXPECT_TRUE(status->isNull("recovered"));
            EXPECT_TRUE(setAside().empty());
        } else {
            const std::string text = status->getValue<std::string>("recovered");
            EXPECT_TRUE(std::regex_match(text, std::regex(std::string("database recovered at "
                                                                      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z: ") +
                                                          c.recovered)))
                << text;
            const auto aside = setAside();
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(readFile(aside.front()), damaged);
        }
        EXPECT_TRUE(status->isNull("recording"));
        if (c.settingsKept)
            EXPECT_EQ(setting("device_port"), std::to_string(camera_.port()));
        else
            pointAtCamera();

        const Round round = tillRound();
        EXPECT_EQ(round.feedback, kOk);
        stopAgent(SIGTERM);
        // What was salvaged kept its pictures; the new recognition came on top.
        const auto queued = queuedSids();
        ASSERT_FALSE(queued.empty());
        EXPECT_EQ(queued.back(), round.sid);
        EXPECT_GE(static_cast<int>(queued.size()) - 1, c.queuedAtLeast);
        for (const auto& sid : queued) EXPECT_TRUE(fs::exists(picture(sid))) << sid;
        for (std::size_t i = 0; i + 1 < queued.size(); ++i)
            EXPECT_NE(std::find(sids_.begin(), sids_.end(), queued[i]), sids_.end()) << queued[i];
        sids_.clear();
    }
}

// A page that breaks while the agent runs: the write that finds it fails, the agent restarts in its own
// process and its start sets the database aside and salvages it.
TEST_F(StoreTrouble, ADamageFoundWhileRunningRestartsTheAgentOntoASalvagedDatabase) {
    useStation(SIGTERM);
    ASSERT_TRUE(startAgent(20s));
    ASSERT_TRUE(home_->waitForTray());
    // The yearly statistics: not read since the start, so not in the agent's page cache; a feedback counts there.
    std::int64_t page = 0;
    {
        Poco::Data::Session session = quorbal::Engine::Test::openDatabase(database());
        session << "SELECT rootpage FROM sqlite_master WHERE name = 'prediction_yearly'", into(page), now;
    }
    overwrite(database(), static_cast<std::uintmax_t>(page - 1) * kPage, kPage);

    const Round broken = tillRound();
    EXPECT_NE(broken.feedback, kOk);
    // The third start in this home: the station's, this run's, the restart.
    ASSERT_TRUE(home_->waitForLog("Sightra Agent's server started success", 20s, 3));
    ASSERT_TRUE(waitForPort(kAgentPort, 20s));
    EXPECT_TRUE(agent_->running()) << "the same process";
    const auto status = agentStatus()->getObject("database");
    ASSERT_FALSE(status->isNull("recovered"));
    EXPECT_NE(status->getValue<std::string>("recovered").find(": 3 of 3 recognitions, "), std::string::npos)
        << status->getValue<std::string>("recovered");
    EXPECT_EQ(setAside().size(), 1u);
    EXPECT_FALSE(fs::exists(database() + ".damage-seen"));
    EXPECT_EQ(tillRound().feedback, kOk);
    stopAgent(SIGTERM);
    EXPECT_EQ(queuedSids().size(), static_cast<std::size_t>(kRounds + 1));
}

// A 3 MiB file system over the folder, in a mount namespace of this test's own: nothing of it is seen
// outside, and it goes with the test process.
class SmallFileSystem {
public:
    explicit SmallFileSystem(std::string folder) : folder_(std::move(folder)) {
        mounted_ = unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=3m,mode=0700") == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    bool makeReadOnly() const {
        return mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=3m,mode=0700") == 0;
    }

private:
    std::string folder_;
    bool mounted_ = false;
};

// The station's disk turned read-only with a damaged database on it: nothing can be set aside or
// written, yet the till's camera road and the status route work, and the status says why nothing is
// recorded. The damaged file stays as it was for the next start.
TEST_F(StoreTrouble, AReadOnlyDiskLeavesTheAgentServingTheCameraWithoutRecording) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    const SmallFileSystem disk(home_->path());
    ASSERT_TRUE(disk.mounted());
    useStation(SIGTERM);
    if (HasFatalFailure()) return;
    std::int64_t page = 0;
    {
        Poco::Data::Session session = quorbal::Engine::Test::openDatabase(database());
        session << "SELECT rootpage FROM sqlite_master WHERE name = 'recognition_queue_by_sid'", into(page), now;
    }
    overwrite(database(), static_cast<std::uintmax_t>(page - 1) * kPage, kPage);
    const std::string damaged = readFile(database());
    ASSERT_TRUE(disk.makeReadOnly());

    ASSERT_TRUE(startAgent(3s));
    const auto status = agentStatus()->getObject("database");
    const std::string recording = status->getValue<std::string>("recording");
    // (SQLite cannot even check a file in write-ahead-log mode on a read-only disk.)
    EXPECT_EQ(recording.rfind("recording off: ", 0), 0u) << recording;
    EXPECT_EQ(setting("device_port"), std::to_string(camera_.port()));
    const Round round = tillRound();
    EXPECT_FALSE(round.sid.empty());
    EXPECT_NE(round.feedback, kOk);
    stopAgent(SIGTERM);
    EXPECT_EQ(readFile(database()), damaged);
    EXPECT_TRUE(setAside().empty());
}

// Fills a file until the file system has no room left; true when it ended full.
bool fillUp(const std::string& path) {
    std::ofstream filler(path, std::ios::binary);
    for (std::size_t chunk : {std::size_t{65536}, kPage, std::size_t{512}}) {
        const std::string bytes(chunk, 'f');
        while (filler.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) && filler.flush()) {
        }
        filler.clear();
    }
    std::error_code error;
    const auto space = fs::space(fs::path(path).parent_path(), error);
    return !error && space.available < kPage;
}

// The agent's home on a small file system of its own (a mount namespace of this test's), filled up and
// freed again: the till keeps its candidates, a feedback that cannot be stored is no success, the status
// says why, and recording comes back with the space.
TEST_F(StoreTrouble, AFullDiskCostsTheTillNothingItCanHaveAndRecoversWithTheSpace) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    const SmallFileSystem disk(home_->path());
    ASSERT_TRUE(disk.mounted());

    ASSERT_TRUE(startAgent(20s));
    ASSERT_TRUE(home_->waitForTray());
    pointAtCamera();
    ASSERT_EQ(tillRound().feedback, kOk);

    const std::string filler = home_->path() + "/filler";
    ASSERT_TRUE(fillUp(filler));
    for (int i = 0; i < 3; ++i) {
        const auto result = httpRequest(kAgentPort, "GET", "/api/get_result");
        ASSERT_EQ(result.status, 200);
        const auto reply = parseObject(result.body);
        EXPECT_EQ(reply->getValue<int>("code"), 0);
        EXPECT_GT(reply->getObject("data")->getArray("items")->size(), 0u);
    }
    const Round stuck = tillRound();
    EXPECT_NE(stuck.feedback, kOk);
    auto status = agentStatus();
    const std::string recording = status->getObject("database")->getValue<std::string>("recording");
    EXPECT_EQ(recording.rfind("recording failing: ", 0), 0u) << recording;
    EXPECT_GE(status->getObject("database")->getValue<int>("unrecordedPredictions"), 3);
    EXPECT_LT(status->getObject("disk")->getValue<std::int64_t>("freeBytes"), static_cast<std::int64_t>(kPage));

    fs::remove(filler);
    const Round again = tillRound();
    EXPECT_EQ(again.feedback, kOk);
    status = agentStatus();
    EXPECT_TRUE(status->getObject("database")->isNull("recording"));
    EXPECT_GT(status->getObject("disk")->getValue<std::int64_t>("freeBytes"), 1024 * 1024);
    stopAgent(SIGTERM);
    const auto queued = queuedSids();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued.back(), again.sid);
}

}  // namespace
