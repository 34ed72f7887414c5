#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "seed_values.h"
#include "station_seeds.h"
#include "temp_home.h"

namespace quorbal {
namespace {

// The station's seed file as the agent reads it at its first start.
Engine::Test::SeedValues readSeeds(const std::string& path) {
    std::vector<std::string> warnings;
    auto values = Engine::Test::parseSeedFile(Testing::readFile(path), warnings);
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    return values;
}

TEST(StationSeeds, InstallerPropertiesBecomeSeedsAndALaterInstallChangesOnlyWhatItSets) {
    const std::string folder = Testing::makeScratchFolder("station-seeds");
    // The folder of the file does not exist yet, as on a fresh machine.
    const std::string path = folder + "/QUORBAL/SightraAgent/seed.conf";
    std::ostringstream report;

    // Unset properties arrive empty and are left out.
    ASSERT_EQ(writeStationSeeds(path, {"device_ip=10.1.2.3", "device_port=80", "quorbal_monitoring_device_id=",
                                       "file_storage_service_login=station-7"},
                                report),
              0)
        << report.str();
    EXPECT_EQ(readSeeds(path), (Engine::Test::SeedValues{{"device_ip", "10.1.2.3"}, {"device_port", "80"},
                                                         {"file_storage_service_login", "station-7"}}));
    EXPECT_NE(Testing::readFile(path).rfind("# ", 0), std::string::npos) << "a new file starts with its comment";
    // Names, not values, reach the installer's log.
    EXPECT_EQ(report.str().find("station-7"), std::string::npos) << report.str();

    // An upgrade given one property: that value changes, the others stay.
    ASSERT_EQ(writeStationSeeds(path, {"device_ip=", "device_port=8080"}, report), 0) << report.str();
    EXPECT_EQ(readSeeds(path), (Engine::Test::SeedValues{{"device_ip", "10.1.2.3"}, {"device_port", "8080"},
                                                         {"file_storage_service_login", "station-7"}}));

    // None given: the file is left as it was.
    const std::string before = Testing::readFile(path);
    ASSERT_EQ(writeStationSeeds(path, {"device_ip=", "device_port="}, report), 0) << report.str();
    EXPECT_EQ(Testing::readFile(path), before);
    EXPECT_EQ(Testing::listFolder(folder + "/QUORBAL/SightraAgent"), (std::vector<std::string>{"seed.conf"}));
    Testing::removeTree(folder);
}

TEST(StationSeeds, RefusedArgumentsWriteNothing) {
    const std::string folder = Testing::makeScratchFolder("station-seeds-refused");
    const std::string path = folder + "/seed.conf";
    Testing::writeFile(path, "device_port = 81\n");
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
    };
    const std::vector<Case> cases = {
        {"a secret", {"device_port=80", "quorbal_monitoring_client_secret=s3cr3t"}},
        {"an unknown key", {"device_port=80", "colour=red"}},
        {"no '='", {"device_port=80", "device_ip"}},
        {"a second line in a value", {"device_port=80\ndevice_ip=1.2.3.4"}},
    };
    for (const auto& row : cases) {
        std::ostringstream report;
        EXPECT_EQ(writeStationSeeds(path, row.arguments, report), 2) << "case: " << row.name;
        EXPECT_EQ(Testing::readFile(path), "device_port = 81\n") << "case: " << row.name;
        EXPECT_EQ(report.str().find("s3cr3t"), std::string::npos) << "case: " << row.name;
    }
    EXPECT_EQ(Testing::listFolder(folder), (std::vector<std::string>{"seed.conf"}));
    Testing::removeTree(folder);
}

// Links another account planted where the system account writes: none is followed, the file stays
// a plain file and what a link points to is never touched.
TEST(StationSeeds, PlantedLinksAreNeitherFollowedNorWrittenThrough) {
    namespace fs = std::filesystem;
    const std::string folder = Testing::makeScratchFolder("station-seeds-links");
    const std::string elsewhere = folder + "/elsewhere";
    const std::string seeds = folder + "/SightraAgent";
    Testing::writeFile(elsewhere, "not the agent's\n");
    fs::create_directories(seeds);
    std::error_code linked;
    fs::create_symlink(elsewhere, seeds + "/seed.conf.new", linked);
    if (linked) {
        Testing::removeTree(folder);
        GTEST_SKIP() << "this system makes no symbolic links here: " << linked.message();
    }
    std::ostringstream report;

    // A link at the draft's usual name is left alone and the seeds land in a plain file of their own.
    const std::vector<std::string> planted = {"seed.conf", "seed.conf.new"};
    const auto names = [&seeds] {
        auto entries = Testing::listFolder(seeds);
        std::sort(entries.begin(), entries.end());
        return entries;
    };
    ASSERT_EQ(writeStationSeeds(seeds + "/seed.conf", {"device_ip=10.1.2.3"}, report), 0) << report.str();
    EXPECT_EQ(Testing::readFile(elsewhere), "not the agent's\n");
    EXPECT_FALSE(fs::is_symlink(seeds + "/seed.conf"));
    EXPECT_EQ(readSeeds(seeds + "/seed.conf"), (Engine::Test::SeedValues{{"device_ip", "10.1.2.3"}}));
    EXPECT_EQ(names(), planted);

    // A link in the file's place, or a linked folder on the way, is refused.
    const std::string linkedFile = folder + "/file-link";
    fs::create_directories(linkedFile);
    fs::create_symlink(elsewhere, linkedFile + "/seed.conf");
    const std::string linkedFolder = folder + "/folder-link";
    fs::create_directory_symlink(seeds, linkedFolder);
    for (const std::string& path : {linkedFile + "/seed.conf", linkedFolder + "/seed.conf"}) {
        std::ostringstream refused;
        EXPECT_EQ(writeStationSeeds(path, {"device_ip=10.9.9.9"}, refused), 1) << "case: " << path;
        EXPECT_NE(refused.str().find("link"), std::string::npos) << "case: " << path << ": " << refused.str();
    }
    EXPECT_EQ(Testing::readFile(elsewhere), "not the agent's\n");
    EXPECT_EQ(readSeeds(seeds + "/seed.conf"), (Engine::Test::SeedValues{{"device_ip", "10.1.2.3"}}));
    EXPECT_EQ(names(), planted);
    Testing::removeTree(folder);
}

TEST(StationSeeds, TheInstallerDataIsEveryKeyOnceInOrderOrNothing) {
    const std::string keys[] = {"device_ip", "device_port", "monitoring_service_address", "monitoring_service_port",
                                "quorbal_monitoring_device_id", "file_storage_service_address",
                                "file_storage_service_bucket", "file_storage_service_login"};
    std::string data;
    for (const auto& key : keys) data += key + "=" + (key == "device_port" ? "8080" : "") + "\n";
    data.pop_back();
    std::vector<std::string> assignments;
    ASSERT_TRUE(installerSeedAssignments(data, assignments));
    ASSERT_EQ(assignments.size(), 8u);
    EXPECT_EQ(assignments[1], "device_port=8080");
    EXPECT_EQ(assignments[7], "file_storage_service_login=");

    struct Case {
        const char* name;
        std::string data;
    };
    std::string shifted = data;
    // A camera address holding a line break would slip a login of its own in.
    shifted.replace(0, std::string("device_ip=").size(), "device_ip=1.2.3.4\nfile_storage_service_login=mine\n");
    const Case refused[] = {
        {"empty", ""},
        {"a value with a line break", shifted},
        {"a key missing", data.substr(0, data.rfind('\n'))},
        {"keys out of order", "device_port=\ndevice_ip=" + data.substr(data.find("\nmonitoring_service_address"))},
    };
    for (const auto& row : refused) {
        assignments = {"left over"};
        EXPECT_FALSE(installerSeedAssignments(row.data, assignments)) << "case: " << row.name;
        EXPECT_TRUE(assignments.empty()) << "case: " << row.name;
    }
}

#ifndef _WIN32
// A seed file another account made before the folder was locked: its values reach no user's database.
TEST(StationSeeds, AFileOfAnotherAccountIsReplacedWithoutItsValues) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another account";
    const std::string folder = Testing::makeScratchFolder("station-seeds-foreign");
    const std::string path = folder + "/seed.conf";
    const auto plant = [&path] {
        Testing::writeFile(path, "monitoring_service_address = http://planted.invalid\n");
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    };
    std::ostringstream report;
    plant();
    ASSERT_EQ(writeStationSeeds(path, {"device_ip=10.1.2.3"}, report), 0) << report.str();
    EXPECT_EQ(readSeeds(path), (Engine::Test::SeedValues{{"device_ip", "10.1.2.3"}}));
    EXPECT_NE(report.str().find("belongs to another account"), std::string::npos) << report.str();

    // No value given: the planted values go all the same, and the file is root's now.
    plant();
    ASSERT_EQ(writeStationSeeds(path, {"device_ip="}, report), 0) << report.str();
    EXPECT_TRUE(readSeeds(path).empty());
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    Testing::removeTree(folder);
}
#endif

}  // namespace
}  // namespace quorbal
