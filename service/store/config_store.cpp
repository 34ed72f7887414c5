/*
 * Moves configuration between the rows of `configurations`, where a value is text beside a type
 * name, and the typed map held in memory. Loading turns each usable row into a value through
 * toTypedValue and the cipher; saving goes the other way through storedForm, enciphers
 * credentials, and changes the map only once the rows are committed. Only saveConfiguration takes
 * the store lock, so callers of the other functions must keep the session and map from being used
 * by another thread meanwhile.
 */
#include "config_store.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>
#include <Poco/Data/Transaction.h>
#include <Poco/Exception.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config_cipher.h"
#include "log_holder.h"
#include "log_text.h"
#include "setting_guard.h"

namespace quorbal::Engine::Test {
namespace {

using namespace Poco::Data::Keywords;

// Decides what saveConfiguration enciphers; loading goes by the type in the row and does not ask
// this list.
const std::array<const char*, 3> kCredentialKeys = {
    "file_storage_service_password", "quorbal_monitoring_client_secret", "file_storage_service_login"};

// Written by saveConfiguration and matched by toTypedValue, so it must stay equal to what stored
// rows hold: under an unmatched type the enciphered text would be handed out as the value.
const char* const kEncryptedType = "encrypted_string";

struct StoredForm {
    std::string type;
    std::string text;
};

// Text, bool and double are matched by exact type; signed integers of other widths are widened to
// 64 bits, so 7 gives "int" and "7". An unsigned integer, an array or a nested object reaches the
// throw.
StoredForm storedForm(const Poco::Dynamic::Var& value) {
    const auto& kind = value.type();
    if (kind == typeid(std::string)) return {"string", value.extract<std::string>()};
    if (kind == typeid(bool)) return {"bool", value.extract<bool>() ? "true" : "false"};
    if (kind == typeid(double)) return {"double", fmt::format("{}", value.extract<double>())};
    if (value.isInteger() && value.isSigned()) return {"int", std::to_string(value.convert<Poco::Int64>())};
    throw Poco::InvalidArgumentException("Invalid config value type");
}

}  // namespace

bool isCredentialKey(const std::string& key) {
    for (const char* credential : kCredentialKeys)
        if (key == credential) return true;
    return false;
}

Poco::Dynamic::Var toTypedValue(const std::string& value, const std::string& type, const ConfigCipher& cipher,
                                bool* undecryptable) {
    // Comes before any conversion: an empty value is empty text whatever its type, and the cipher
    // is not asked to open it.
    if (value.empty()) return std::string();
    try {
        if (type == "int") return std::stoi(value);
        if (type == "double") return std::stod(value);
    } catch (const std::logic_error&) {
        return value;  // no digits, or out of range
    }
    if (type == "bool") return value == "true";
    if (type == kEncryptedType) {
        try {
            return cipher.decryptValue(value);
        } catch (const std::exception&) {
            // Set for both outcomes below; loadConfiguration tells them apart by asking
            // looksEnciphered again.
            if (undecryptable) *undecryptable = true;
            // A value in the cipher's form that no key here opens is absent, never its Base64 text (which
            // a later save would encrypt as if it were the credential); a plain one is kept as stored.
            return looksEnciphered(value) ? std::string() : value;
        }
    }
    return value;
}

ConfigMap loadConfiguration(Poco::Data::Session& session, const ConfigCipher& cipher) {
    ConfigMap config;
    std::string key, type, value;
    Poco::Data::Statement select(session);
    select << "SELECT key, type, value FROM configurations ORDER BY key", into(key), into(type), into(value),
        range(0, 1);
    // With range(0, 1) each execute() fetches at most one row into the three variables, so a pass
    // handles one row; a count of 0, as for an empty table, ends the loop before they are read.
    while (!select.done()) {
        if (select.execute() == 0) break;
        if (key.empty() || type.empty()) continue;
        bool undecryptable = false;
        config[key] = toTypedValue(value, type, cipher, &undecryptable);
        if (!undecryptable) continue;
        if (!looksEnciphered(value)) {
            LogHolder::instance().logger()->warn("Configuration value of {} could not be decrypted, kept as stored;",
                                                 Utils::logText(key));
        } else if (cipher.hasPassphrase()) {
            // Without any key the missing key file was reported once, with these keys.
            LogHolder::instance().logger()->warn(
                "Configuration value of {} could not be decrypted, treated as absent;", Utils::logText(key));
        }
    }
    return config;
}

void upsertConfiguration(Poco::Data::Session& session, const std::string& key, const std::string& type,
                         const std::string& value) {
    session << "INSERT INTO configurations(created_at, updated_at, key, type, value) "
               "VALUES(CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, ?, ?, ?) "
               "ON CONFLICT(key) DO UPDATE SET updated_at = CURRENT_TIMESTAMP, value = excluded.value",
        useRef(key), useRef(type), useRef(value), now;
}

std::vector<std::string> saveConfiguration(const Poco::JSON::Object& given, std::mutex& storeMutex,
                                           Poco::Data::Session& session, const ConfigCipher& cipher,
                                           ConfigMap& config, AddressChange addressChange) {
    std::lock_guard<std::mutex> lock(storeMutex);
    // Decided under the lock: against the addresses this save replaces.
    const std::vector<std::string> cleared = addressChange == AddressChange::ClearsCredentials
                                                 ? credentialsLeftBehind(given, config)
                                                 : std::vector<std::string>{};
    Poco::JSON::Object values(given);
    for (const auto& key : cleared) values.set(key, std::string());
    std::vector<std::string> names = values.getNames();
    std::sort(names.begin(), names.end());  // whatever order the object keeps
    {
        // Rolls back on the way out unless committed.
        Poco::Data::Transaction transaction(session);
        // A bad member may follow good ones: with a = 1 and b an array, the row of a is already
        // written when storedForm throws for b, and leaving the block uncommitted undoes it.
        for (const auto& key : names) {
            StoredForm form = storedForm(values.get(key));
            if (isCredentialKey(key)) {
                // The text form is enciphered whatever the member's type: a credential given as
                // the number 5 is stored as the enciphered text of "5".
                form.text = cipher.encryptValue(form.text);
                form.type = kEncryptedType;
            }
            upsertConfiguration(session, key, form.type, form.text);
        }
        transaction.commit();
    }
    // Takes the plain values, not form.text, and still under the lock, so readers sharing the
    // mutex see the save whole or not at all.
    for (const auto& key : names) config[key] = values.get(key);
    return cleared;
}

Poco::JSON::Object::Ptr configToJson(const ConfigMap& config) {
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object();
    for (const auto& [key, value] : config) object->set(key, value);
    return object;
}

}  // namespace quorbal::Engine::Test
