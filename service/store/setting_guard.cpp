/*
 * Answers two questions about a settings change: does it touch keys reserved for this PC, and does
 * it point a stored credential at a new address. credentialsLeftBehind compares the given values
 * with the current ones through changes, pair by pair from addressCredentials; exportedToStorage
 * uses the same table. The functions only report keys, and refusing or withholding is up to the
 * caller.
 */
#include "setting_guard.h"

#include <algorithm>
#include <array>
#include <set>

namespace quorbal::Engine::Test {
namespace {

const std::array<const char*, 4> kLocalOnlySettings = {"admin_allowed_hosts", "allowed_host_names",
                                                       "allowed_origins", kPlainHttpCredentialsKey};

std::string textOf(const Poco::Dynamic::Var& value) {
    try {
        return value.convert<std::string>();
    } catch (const Poco::Exception&) {
        // A value with no text form, such as null, counts as empty.
        return {};
    }
}

bool changes(const Poco::JSON::Object& values, const std::string& key, const ConfigMap& current) {
    if (!values.has(key)) return false;
    const auto found = current.find(key);
    const Poco::Dynamic::Var given = values.get(key);
    // Giving an empty value to an address that was never stored moves nothing.
    if (found == current.end()) return !textOf(given).empty();
    // The same address in another JSON type (a port as a number) is the same address.
    return textOf(found->second) != textOf(given);
}

}  // namespace

bool isLocalOnlySetting(const std::string& key) {
    // Each element is compared with a std::string, so the characters are compared and not the
    // pointers.
    return std::find(kLocalOnlySettings.begin(), kLocalOnlySettings.end(), key) != kLocalOnlySettings.end();
}

std::vector<std::string> localOnlySettingsIn(const Poco::JSON::Object& values) {
    std::vector<std::string> found;
    for (const auto& key : values.getNames())
        if (isLocalOnlySetting(key)) found.push_back(key);
    std::sort(found.begin(), found.end());
    return found;
}

const std::vector<AddressCredentials>& addressCredentials() {
    static const std::vector<AddressCredentials> kPairs = {
        {{"monitoring_service_address", "monitoring_service_port"}, {"quorbal_monitoring_client_secret"}},
        {{"file_storage_service_address", "file_storage_service_bucket"},
         {"file_storage_service_login", "file_storage_service_password"}},
    };
    return kPairs;
}

std::vector<std::string> credentialsLeftBehind(const Poco::JSON::Object& values, const ConfigMap& current) {
    std::set<std::string> left;
    for (const auto& pair : addressCredentials()) {
        const bool moved = std::any_of(pair.address.begin(), pair.address.end(),
                                       [&](const std::string& key) { return changes(values, key, current); });
        if (!moved) continue;
        for (const auto& credential : pair.credentials) {
            const auto stored = current.find(credential);
            // Each credential is judged alone: a new bucket sent with the login but without the
            // password reports only the password. Carrying the key is enough, whatever its value.
            if (values.has(credential) || stored == current.end() || textOf(stored->second).empty()) continue;
            left.insert(credential);
        }
    }
    // The set has already put the keys in order and dropped duplicates.
    return {left.begin(), left.end()};
}

bool exportedToStorage(const std::string& key) {
    if (!isCredentialKey(key)) return true;
    for (const auto& pair : addressCredentials()) {
        const bool storage = std::find(pair.address.begin(), pair.address.end(), "file_storage_service_address") !=
                             pair.address.end();
        // The storage pair alone decides; a credential of another pair, or of none, is not
        // exported.
        if (storage) return std::find(pair.credentials.begin(), pair.credentials.end(), key) != pair.credentials.end();
    }
    return false;
}

std::string joinedKeys(const std::vector<std::string>& keys) {
    std::string text;
    for (const auto& key : keys) text += (text.empty() ? "" : ", ") + key;
    return text;
}

}  // namespace quorbal::Engine::Test
