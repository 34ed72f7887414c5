/*
 * Reads station settings from "key = value" text, lays them over built-in defaults and writes
 * changed values back into such text. parseSeedFile turns text into a map and reports lines it
 * cannot use as warnings; resolveSeeds applies the defaults, then the file, then the environment,
 * the later one winning. withSeedValues edits text so that the parser reads the new values from
 * it. The environment is handed in as a function, so the tests use a map and leave the variables
 * of the process alone.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "seed_values.h"
#include "temp_home.h"

namespace quorbal::Engine::Test {
namespace {

TEST(SeedValues, ParsesKeyValueLines) {
    struct Case {
        const char* name;
        std::string text;
        SeedValues expected;
        size_t warnings;
    };
    // The first '=' splits a line, so an address keeps its "?a=1", and '#' starts a comment at the
    // beginning of a line but not within a value. A repeated key is no reason for a warning. A
    // line that cannot be used costs one warning and does not stop the parsing: after "colour =
    // red" the port 84 is still read.
    const std::vector<Case> cases = {
        {"blanks trimmed around key and value", "  device_ip =  10.0.0.5  \n", {{"device_ip", "10.0.0.5"}}, 0},
        {"no blanks", "device_port=81", {{"device_port", "81"}}, 0},
        {"comments and empty lines skipped", "# device_ip = 1.2.3.4\n\n   \n", {}, 0},
        {"value may hold '=' and '#'", "monitoring_service_address = https://h/x?a=1#f",
         {{"monitoring_service_address", "https://h/x?a=1#f"}}, 0},
        {"empty value seeds empty text", "quorbal_monitoring_device_id =", {{"quorbal_monitoring_device_id", ""}}, 0},
        {"later line wins", "device_port=81\ndevice_port=82\n", {{"device_port", "82"}}, 0},
        {"carriage returns dropped", "device_port=83\r\n", {{"device_port", "83"}}, 0},
        {"line without '=' warned", "device_ip 1.2.3.4\n", {}, 1},
        {"secret cannot be seeded", "quorbal_monitoring_client_secret = s3cr3t\n", {}, 1},
        {"unknown key warned, others kept", "colour = red\ndevice_port = 84\n", {{"device_port", "84"}}, 1},
    };
    for (const auto& row : cases) {
        // Created anew for each case, so its size is the number of warnings of that text alone.
        std::vector<std::string> warnings;
        EXPECT_EQ(parseSeedFile(row.text, warnings), row.expected) << "case: " << row.name;
        EXPECT_EQ(warnings.size(), row.warnings) << "case: " << row.name;
    }
}

TEST(SeedValues, WarningNamesTheLineButNotTheValue) {
    std::vector<std::string> warnings;
    // The refused line stands second, so the number in the warning has to count lines from 1 and
    // include the valid one. The value must not appear in it, since a warning would otherwise give
    // away the password.
    parseSeedFile("device_port = 80\nfile_storage_service_password = hunter2\n", warnings);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("line 2"), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[0].find("hunter2"), std::string::npos) << warnings[0];
}

TEST(SeedValues, EnvironmentOverFileOverDefaults) {
    const std::string folder = Testing::makeScratchFolder("seed-values");
    Testing::writeFile(folder + "/seed.conf", "device_ip = 127.0.0.9\ndevice_port = 8080\n");
    const std::map<std::string, std::string> environment = {{"SIGHTRA_SEED_DEVICE_PORT", "9090"},
                                                            {"SIGHTRA_SEED_FILE_STORAGE_SERVICE_LOGIN", "station-7"}};
    // An empty optional means that the variable is not set, which leaves the value of the file or
    // the default in force. The function refers to the map above, which has to outlive it.
    SeedSources sources{folder + "/seed.conf", [&](const std::string& name) -> std::optional<std::string> {
                            const auto found = environment.find(name);
                            if (found == environment.end()) return std::nullopt;
                            return found->second;
                        }};
    const SeedValues defaults = {{"device_ip", "127.0.0.1"}, {"device_port", "80"},
                                 {"file_storage_service_login", "agent"}, {"monitoring_service_port", "443"}};

    // device_port passes through all three layers: 80 by default, 8080 in the file, 9090 in the
    // environment, which wins. device_ip stops at the file, the login skips it, and
    // monitoring_service_port keeps its default.
    const ResolvedSeeds seeds = resolveSeeds(defaults, sources);
    EXPECT_EQ(seeds.values.at("device_ip"), "127.0.0.9");
    EXPECT_EQ(seeds.values.at("device_port"), "9090");
    EXPECT_EQ(seeds.values.at("file_storage_service_login"), "station-7");
    EXPECT_EQ(seeds.values.at("monitoring_service_port"), "443");
    // Names the keys that the file or the environment supplied. device_port came from both and is
    // listed once; monitoring_service_port is absent because it stayed at its default.
    EXPECT_EQ(seeds.fromStation, (std::vector<std::string>{"device_ip", "device_port", "file_storage_service_login"}));
    EXPECT_TRUE(seeds.warnings.empty());

    // No file at the path: the defaults and the environment only.
    sources.filePath = folder + "/missing.conf";
    const ResolvedSeeds withoutFile = resolveSeeds(defaults, sources);
    EXPECT_EQ(withoutFile.values.at("device_ip"), "127.0.0.1");
    EXPECT_EQ(withoutFile.values.at("device_port"), "9090");
    // There is no fixture to clean up here. The checks above are EXPECTs, which let the test go on
    // to this line after a failure.
    Testing::removeTree(folder);
}

TEST(SeedValues, SettingValuesRewritesTheirLinesAndKeepsEveryOtherLine) {
    struct Case {
        const char* name;
        std::string text;
        SeedValues values;
        std::string expected;
    };
    // A rewritten line gets the form "key = value" whatever its spacing was, and keys without a
    // line of their own are added at the end in key order. All lines of a repeated key are
    // rewritten, because the later line wins on reading: an untouched second "device_port=82"
    // would undo the change to 83.
    const std::vector<Case> cases = {
        {"empty text gets the values in key order", "", {{"device_port", "80"}, {"device_ip", "10.1.2.3"}},
         "device_ip = 10.1.2.3\ndevice_port = 80\n"},
        {"a key's line carries the new value in place", "# head\ndevice_ip=1.1.1.1\ndevice_port = 81\n",
         {{"device_ip", "10.1.2.3"}}, "# head\ndevice_ip = 10.1.2.3\ndevice_port = 81\n"},
        {"every line of the key is rewritten", "device_port=81\ndevice_port=82\n", {{"device_port", "83"}},
         "device_port = 83\ndevice_port = 83\n"},
        {"a commented key stays a comment, the value is added", "# device_ip = 192.0.2.10\n",
         {{"device_ip", "10.1.2.3"}}, "# device_ip = 192.0.2.10\ndevice_ip = 10.1.2.3\n"},
        {"unknown and malformed lines are kept", "colour = red\nnonsense\n", {{"device_port", "80"}},
         "colour = red\nnonsense\ndevice_port = 80\n"},
        {"a last line without its newline gets one", "device_port = 81", {{"device_ip", "10.1.2.3"}},
         "device_port = 81\ndevice_ip = 10.1.2.3\n"},
        {"carriage returns of a rewritten line stay", "device_ip = 1.1.1.1\r\n", {{"device_ip", "10.1.2.3"}},
         "device_ip = 10.1.2.3\r\n"},
    };
    for (const auto& row : cases) {
        const std::string written = withSeedValues(row.text, row.values);
        EXPECT_EQ(written, row.expected) << "case: " << row.name;
        // The parser reads back what was set.
        std::vector<std::string> warnings;
        // The warnings are not checked, because the case with "colour = red" and "nonsense" keeps
        // lines that the parser complains about.
        const SeedValues read = parseSeedFile(written, warnings);
        // Looks for the key before calling at(), which would throw; a lost key is then reported as
        // "<missing>" together with its case.
        for (const auto& [key, value] : row.values)
            EXPECT_EQ(read.count(key) ? read.at(key) : "<missing>", value) << "case: " << row.name;
    }
}

TEST(SeedValues, VariableNamesAreTheKeysInCapitals) {
    // The prefix is SIGHTRA_SEED_ and underscores stay as they are, so device_port is looked up as
    // SIGHTRA_SEED_DEVICE_PORT, the name used in the environment test above.
    EXPECT_EQ(seedVariableName("device_ip"), "SIGHTRA_SEED_DEVICE_IP");
    EXPECT_EQ(seedVariableName("quorbal_monitoring_device_id"), "SIGHTRA_SEED_QUORBAL_MONITORING_DEVICE_ID");
}

}  // namespace
}  // namespace quorbal::Engine::Test
