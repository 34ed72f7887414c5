#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>

namespace Poco::Data {
class Session;
}

namespace quorbal::Engine::Test {

// The setting naming the folder where recognition pictures wait for their upload.
constexpr char kImagesFolderKey[] = "product_prediction_data_folder_path";
// The most a day's log file may hold, in MiB; 0 or less: no cap.
constexpr char kLogDayCapKey[] = "log_day_max_mb";
// Milliseconds a quick camera command may take in all.
constexpr char kCameraRequestTimeoutKey[] = "camera_request_timeout_ms";

class ConfigCipher;

// The in-memory configuration: key -> int, double, bool or text (credentials in plain).
using ConfigMap = std::unordered_map<std::string, Poco::Dynamic::Var>;

// The keys whose values are stored encrypted and never returned to local clients.
bool isCredentialKey(const std::string& key);

// The value held in memory for a stored (value, type) pair; what does not convert stays text, except
// an encrypted value that no key here opens: empty text, as if never set. `undecryptable` is set when
// an encrypted value could not be decrypted.
Poco::Dynamic::Var toTypedValue(const std::string& value, const std::string& type, const ConfigCipher& cipher,
                                bool* undecryptable = nullptr);

// Reads the whole `configurations` table. Values that do not decrypt are named (never shown) in one
// warning each.
ConfigMap loadConfiguration(Poco::Data::Session& session, const ConfigCipher& cipher);

// One row: a new key gets all columns; an existing key keeps its type and created_at.
void upsertConfiguration(Poco::Data::Session& session, const std::string& key, const std::string& type,
                         const std::string& value);

// What a save does to the credentials of an address it changes without carrying them.
enum class AddressChange {
    KeepsCredentials,   // the change comes from the service those credentials belong to
    ClearsCredentials,  // they are emptied in the same transaction: never sent to an address they were not given for
};

// Writes every member in one transaction under the store lock, then puts the values as passed into
// `config`. A member that is not text, a signed integer, a double or a bool fails the whole save with
// "Invalid config value type"; on any failure neither the table nor `config` changes. Returns the
// credentials the save cleared (see AddressChange), in key order.
std::vector<std::string> saveConfiguration(const Poco::JSON::Object& values, std::mutex& storeMutex,
                                           Poco::Data::Session& session, const ConfigCipher& cipher,
                                           ConfigMap& config,
                                           AddressChange addressChange = AddressChange::KeepsCredentials);

// One member per entry, values as held (credentials in plain).
Poco::JSON::Object::Ptr configToJson(const ConfigMap& config);

}  // namespace quorbal::Engine::Test
