#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Settings a new database is seeded with: the build's defaults, overridden by the station's own seed
// file and environment, so that one build serves every deployment.
namespace quorbal::Engine::Test {

using SeedValues = std::map<std::string, std::string>;

struct SeedSources {
    std::string filePath;  // empty: no file
    // Value of an environment variable, or nothing when it is unset.
    std::function<std::optional<std::string>(const std::string& name)> environment;
};

// The keys a station may seed; every other setting keeps its fixed seed.
const std::vector<std::string>& seedableKeys();
bool isSeedableKey(const std::string& key);

// "SIGHTRA_SEED_" followed by the key in capitals.
std::string seedVariableName(const std::string& key);

// "key = value" lines; blank lines and lines starting with '#' are skipped, blanks around key and value
// trimmed. Lines without '=' and keys that cannot be seeded are left out with a warning.
SeedValues parseSeedFile(const std::string& text, std::vector<std::string>& warnings);

// The seed file's text with `values` set: the lines of a key that has a value now carry it, keys the
// text lacks are added at its end, every other line (comments included) is kept as it was.
std::string withSeedValues(const std::string& text, const SeedValues& values);

struct ResolvedSeeds {
    SeedValues values;                  // every seedable key
    std::vector<std::string> fromStation;  // keys whose value came from the file or the environment
    std::vector<std::string> warnings;
};

// `defaults` overlaid with the file (when it exists), then with the environment.
ResolvedSeeds resolveSeeds(const SeedValues& defaults, const SeedSources& sources);

}  // namespace quorbal::Engine::Test
