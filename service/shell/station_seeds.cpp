/*
 * Merges "key=value" arguments into the station's seed file in three stages: check every argument,
 * build the new text from the existing file or a fresh header, then write a draft and rename it
 * over the target. Because the checks come first, a refused argument leaves the disk untouched.
 */
#include "station_seeds.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "seed_values.h"

namespace quorbal {
namespace {

namespace fs = std::filesystem;
using Engine::Test::SeedValues;

const char* const kNewFileHeader =
    "# Values seeded into the agent's database when it is created, at a user's first start on this\n"
    "# station; later changes reach no existing database (use set_config there). Written by the\n"
    "# installer from its properties; one \"key = value\" per line.\n";

}  // namespace

int writeStationSeeds(const std::string& path, const std::vector<std::string>& assignments, std::ostream& report) {
    if (path.empty()) {
        report << "The station's seed file has no place on this system\n";
        return 1;
    }
    SeedValues values;
    for (const auto& assignment : assignments) {
        const auto equals = assignment.find('=');
        // Without an equals sign this is the whole argument, which the refusal below then reports.
        const std::string key = assignment.substr(0, equals);
        if (equals == std::string::npos || !Engine::Test::isSeedableKey(key)) {
            report << "Not a seedable \"key=value\": " << key << "\n";
            return 2;
        }
        // Split at the first equals sign only: "a=b=c" gives key "a" and value "b=c".
        const std::string value = assignment.substr(equals + 1);
        // A line break would let a value add further lines to the file, which holds one pair per
        // line.
        if (value.find_first_of("\r\n") != std::string::npos) {
            report << "A seed value is one line: " << key << "\n";
            return 2;
        }
        // The last non-empty value of a repeated key wins: "k=1" "k=2" gives 2, while "k=1" "k="
        // stays 1.
        if (!value.empty()) values[key] = value;
    }
    if (values.empty()) {
        report << "No seed values given; " << path << " left as it was\n";
        return 0;
    }

    std::error_code error;
    std::string text = kNewFileHeader;
    if (fs::exists(path, error)) {
        std::ifstream existing(path, std::ios::binary);
        std::ostringstream read;
        // Stops here rather than going on with the header alone, which would drop the file's
        // present contents.
        if (!existing || !(read << existing.rdbuf())) {
            report << "Cannot read " << path << "\n";
            return 1;
        }
        text = read.str();
    }
    fs::create_directories(fs::path(path).parent_path(), error);
    // Beside the target, so the rename stays within one folder and readers never meet a
    // half-written file.
    const std::string draft = path + ".new";
    {
        std::ofstream out(draft, std::ios::binary | std::ios::trunc);
        out << Engine::Test::withSeedValues(text, values);
        // Closed before the test, so that a failure to flush the last bytes is noticed too.
        out.close();
        if (!out) {
            fs::remove(draft, error);
            report << "Cannot write " << draft << "\n";
            return 1;
        }
    }
    fs::rename(draft, path, error);
    if (error) {
        report << "Cannot replace " << path << ": " << error.message() << "\n";
        fs::remove(draft, error);
        return 1;
    }
    // Names only, as the agent logs them: the storage login is a credential.
    report << "Seeds written to " << path << ":";
    for (const auto& entry : values) report << " " << entry.first;
    report << "\n";
    return 0;
}

}  // namespace quorbal
