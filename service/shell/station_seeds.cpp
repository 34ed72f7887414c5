#include "station_seeds.h"

#include <filesystem>
#include <iterator>
#include <sstream>
#include <utility>

#include "platform.h"
#include "seed_values.h"

namespace quorbal {
namespace {

namespace fs = std::filesystem;
using Engine::Test::SeedValues;

const char* const kNewFileHeader =
    "# Values seeded into the agent's database when it is created, at a user's first start on this\n"
    "# station; later changes reach no existing database (use set_config there). Written by the\n"
    "# installer from its properties; one \"key = value\" per line.\n";

// The installer's properties, in the order of the package's action data.
const char* const kInstallerSeedKeys[] = {"device_ip",
                                          "device_port",
                                          "monitoring_service_address",
                                          "monitoring_service_port",
                                          "quorbal_monitoring_device_id",
                                          "file_storage_service_address",
                                          "file_storage_service_bucket",
                                          "file_storage_service_login"};

}  // namespace

bool installerSeedAssignments(const std::string& actionData, std::vector<std::string>& assignments) {
    std::vector<std::string> lines;
    std::istringstream input(actionData);
    for (std::string line; std::getline(input, line);) lines.push_back(line);
    assignments.clear();
    if (lines.size() != std::size(kInstallerSeedKeys)) return false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind(std::string(kInstallerSeedKeys[i]) + "=", 0) != 0) return false;
    }
    assignments = std::move(lines);
    return true;
}

int writeStationSeeds(const std::string& path, const std::vector<std::string>& assignments, std::ostream& report) {
    if (path.empty()) {
        report << "The station's seed file has no place on this system\n";
        return 1;
    }
    SeedValues values;
    for (const auto& assignment : assignments) {
        const auto equals = assignment.find('=');
        const std::string key = assignment.substr(0, equals);
        if (equals == std::string::npos || !Engine::Test::isSeedableKey(key)) {
            report << "Not a seedable \"key=value\": " << key << "\n";
            return 2;
        }
        const std::string value = assignment.substr(equals + 1);
        if (value.find_first_of("\r\n") != std::string::npos) {
            report << "A seed value is one line: " << key << "\n";
            return 2;
        }
        if (!value.empty()) values[key] = value;
    }
    // Written by the installer's system account in a folder other accounts may have reached first:
    // a link in the file's place or on the way is refused, never followed, and a file another account
    // made there before the folder was the administrators' is nobody's word: it is replaced, its values
    // dropped, even when no value is given.
    std::error_code error;
    const bool exists = fs::exists(fs::symlink_status(path, error));
    const bool foreign = exists && !Platform::ownedByAdministrators(path);
    if (values.empty() && !foreign) {
        report << "No seed values given; " << path << " left as it was\n";
        return 0;
    }
    std::string text = kNewFileHeader;
    if (foreign) {
        report << "The seed file " << path << " belongs to another account: its values are dropped\n";
    } else if (exists) {
        std::string refusal;
        const auto existing = Platform::openReadNoFollow(path, refusal);
        std::ostringstream read;
        if (!existing || !(read << existing->rdbuf())) {
            report << "Cannot read " << path << ": " << (refusal.empty() ? "a read failed" : refusal) << "\n";
            return 1;
        }
        text = read.str();
    }
    std::string failure;
    if (!Platform::replaceMachineFile(path, Engine::Test::withSeedValues(text, values), failure)) {
        report << "Cannot write " << path << ": " << failure << "\n";
        return 1;
    }
    // Names only, as the agent logs them: the storage login is a credential.
    report << "Seeds written to " << path << ":";
    for (const auto& entry : values) report << " " << entry.first;
    report << "\n";
    return 0;
}

}  // namespace quorbal
