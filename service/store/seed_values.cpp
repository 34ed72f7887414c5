/*
 * Works out the values a new database starts with by laying a seed file and then environment
 * variables over the given defaults, and rewrites the text of such a file. Reading and rewriting
 * share one line splitter, so both agree on what counts as a setting. Unusable lines become
 * warnings rather than errors, and the remaining lines still take effect.
 */
#include "seed_values.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

namespace quorbal::Engine::Test {
namespace {

// Strips '\r' as well, so a file with Windows line ends gives the same keys and values as one
// without.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// A setting line's "key = value" split at its first '=', blanks trimmed; none for blank lines,
// comments and lines without '='.
std::optional<std::pair<std::string, std::string>> settingLine(const std::string& line) {
    const std::string content = trimmed(line);
    if (content.empty() || content[0] == '#') return std::nullopt;
    // Only the first '=' splits, so a value may contain more of them: "key = a=b" gives "key" and
    // "a=b".
    const auto equals = content.find('=');
    if (equals == std::string::npos) return std::nullopt;
    return std::make_pair(trimmed(content.substr(0, equals)), trimmed(content.substr(equals + 1)));
}

// A later source replaces the value but lists the key once: device_port set in both file and
// environment ends with the environment's value and one entry in fromStation.
void take(ResolvedSeeds& seeds, const std::string& key, const std::string& value) {
    seeds.values[key] = value;
    if (std::find(seeds.fromStation.begin(), seeds.fromStation.end(), key) == seeds.fromStation.end())
        seeds.fromStation.push_back(key);
}

}  // namespace

const std::vector<std::string>& seedableKeys() {
    // Credentials other than the storage login are left out: a seed file is not a place for secrets.
    static const std::vector<std::string> keys = {
        "monitoring_service_address", "monitoring_service_port",    "quorbal_monitoring_device_id",
        "file_storage_service_address", "file_storage_service_bucket", "file_storage_service_login",
        "device_ip",                    "device_port",
    };
    return keys;
}

bool isSeedableKey(const std::string& key) {
    const auto& keys = seedableKeys();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::string seedVariableName(const std::string& key) {
    std::string name = "SIGHTRA_SEED_";
    // toupper needs a non-negative value, hence the cast; device_port gives
    // SIGHTRA_SEED_DEVICE_PORT.
    for (char c : key) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

SeedValues parseSeedFile(const std::string& text, std::vector<std::string>& warnings) {
    SeedValues values;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        // Counts blank and comment lines too, so a warning's number matches the line in the file.
        ++number;
        const std::string content = trimmed(line);
        if (content.empty() || content[0] == '#') continue;
        const auto setting = settingLine(content);
        if (!setting) {
            warnings.push_back("line " + std::to_string(number) + " is not \"key = value\"");
            continue;
        }
        if (!isSeedableKey(setting->first)) {
            warnings.push_back("line " + std::to_string(number) + ": \"" + setting->first + "\" cannot be seeded");
            continue;
        }
        // When a key is repeated, its last line wins.
        values[setting->first] = setting->second;
    }
    return values;
}

std::string withSeedValues(const std::string& text, const SeedValues& values) {
    std::string result;
    std::set<std::string> written;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (const auto setting = settingLine(line)) {
            if (const auto found = values.find(setting->first); found != values.end()) {
                // The line is rebuilt without its old indentation but keeps its '\r'. back() is
                // valid because a line that parsed as a setting is not empty. A repeated key is
                // rewritten on each of its lines.
                line = found->first + " = " + found->second + (line.back() == '\r' ? "\r" : "");
                written.insert(found->first);
            }
        }
        result += line + "\n";
    }
    // A key that appears only in a comment, such as "# device_port = 1", was not written above and
    // is added here.
    for (const auto& [key, value] : values)
        if (written.count(key) == 0) result += key + " = " + value + "\n";
    return result;
}

ResolvedSeeds resolveSeeds(const SeedValues& defaults, const SeedSources& sources) {
    ResolvedSeeds seeds;
    seeds.values = defaults;
    if (!sources.filePath.empty()) {
        std::ifstream file(sources.filePath);
        std::error_code error;
        if (file) {
            std::ostringstream text;
            text << file.rdbuf();
            for (const auto& [key, value] : parseSeedFile(text.str(), seeds.warnings)) take(seeds, key, value);
        } else if (std::filesystem::exists(sources.filePath, error)) {
            seeds.warnings.push_back("the seed file cannot be read");
        }
    }
    if (sources.environment) {
        // A variable that is set but empty still has a value here, so it replaces the default or
        // file value with an empty one.
        for (const auto& key : seedableKeys())
            if (const auto value = sources.environment(seedVariableName(key))) take(seeds, key, *value);
    }
    return seeds;
}

}  // namespace quorbal::Engine::Test
