/*
 * Checks a JSON object of settings against a fixed table of keys and kinds. settingKindOf looks a
 * key up; misfitSettingsIn uses it to choose the test in misfitReason, and unknownSettingsIn
 * collects the keys it does not find. The two lists do not overlap, and a value the save refuses
 * by its type appears in neither when its key is known. Nothing is stored or changed here.
 */
#include "setting_check.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>

#include <Poco/JSON/Array.h>

#include "config_store.h"
#include "setting_guard.h"

namespace quorbal::Engine::Test {
namespace {

const std::map<std::string, SettingKind>& settingKinds() {
    // A key without a row here is reported as unknown and its value is not checked, so a new
    // setting needs its row. The map is built on the first call and only read afterwards.
    static const std::map<std::string, SettingKind> kKinds = {
        {"admin_allowed_hosts", SettingKind::Text},
        {"allowed_host_names", SettingKind::Text},
        {"allowed_origins", SettingKind::Text},
        {kCameraRequestTimeoutKey, SettingKind::Integer},
        {"device_ip", SettingKind::Text},
        {"device_port", SettingKind::Port},
        {"file_storage_service_address", SettingKind::Text},
        {"file_storage_service_bucket", SettingKind::Text},
        {"file_storage_service_login", SettingKind::Text},
        {"file_storage_service_password", SettingKind::Text},
        {kLogDayCapKey, SettingKind::Integer},
        {"log_retention_days", SettingKind::Integer},
        {"logging_level", SettingKind::Text},
        {"monitoring_getting_tasks", SettingKind::Boolean},
        {"monitoring_recognitions_per_pass", SettingKind::Integer},
        {"monitoring_request_frequency", SettingKind::Integer},
        {"monitoring_service_address", SettingKind::Text},
        {"monitoring_service_port", SettingKind::Port},
        {"monitoring_service_type", SettingKind::Text},
        {kPlainHttpCredentialsKey, SettingKind::Boolean},
        {kImagesFolderKey, SettingKind::Text},
        {"quorbal_monitoring_client_secret", SettingKind::Text},
        {"quorbal_monitoring_device_id", SettingKind::Text},
        {"recognition_image_sending_enable", SettingKind::Boolean},
        {"recognition_images_max_mb", SettingKind::Integer},
        {"recognition_queue_max_count", SettingKind::Integer},
        {"rejected_recognitions_max_count", SettingKind::Integer},
    };
    return kKinds;
}

// The JSON types a save can store at all; anything else it refuses itself.
bool savable(const Poco::Dynamic::Var& value) {
    if (value.isEmpty() || value.isArray() || value.isStruct()) return false;
    // Nested JSON objects and arrays are held through shared pointers, so they are recognised by
    // the pointer type.
    if (value.type() == typeid(Poco::JSON::Object::Ptr) || value.type() == typeid(Poco::JSON::Array::Ptr)) return false;
    // A UInt64 can exceed what Int64 holds; leaving it out here also keeps the conversion in
    // misfitReason within range.
    if (value.type() == typeid(Poco::UInt64)) return false;
    return true;
}

bool isJsonInteger(const Poco::Dynamic::Var& value) {
    // A boolean is ruled out by name, so that true can not pass as the number 1.
    return value.isInteger() && !value.isBoolean();
}

bool isPortText(const std::string& text) {
    // At most five characters keep std::stol far from overflow, and the empty text it would throw
    // on is gone before it is called.
    if (text.empty() || text.size() > 5) return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    const long number = std::stol(text);
    // The digits alone do not settle it: "0" and "65536" get this far and fail, while "00080"
    // passes as 80.
    return number >= 1 && number <= 65535;
}

// Why `value` does not fit `kind`; empty when it fits.
std::string misfitReason(SettingKind kind, const Poco::Dynamic::Var& value) {
    switch (kind) {
        case SettingKind::Text:
            return value.isString() ? "" : "expected text";
        case SettingKind::Boolean:
            return value.isBoolean() ? "" : "expected true or false";
        case SettingKind::Integer: {
            if (!isJsonInteger(value)) return "expected a whole number";
            // Widened to 64 bits first, so that 2147483648 is seen as too large instead of failing
            // in a narrower conversion.
            const auto number = value.convert<Poco::Int64>();
            const bool fits = number >= std::numeric_limits<std::int32_t>::min() &&
                              number <= std::numeric_limits<std::int32_t>::max();
            return fits ? "" : "expected a whole number from -2147483648 to 2147483647";
        }
        case SettingKind::Port:
            // The type is tested first because extract throws on a value that is not a string. A
            // JSON number 8080 is therefore a misfit, and the text "8080" fits.
            return value.isString() && isPortText(value.extract<std::string>())
                       ? ""
                       : "expected a port number from 1 to 65535, as text";
    }
    // Reached only by a value outside the enumerators; each named kind returns above.
    return "";
}

}  // namespace

bool settingKindOf(const std::string& key, SettingKind& kind) {
    const auto found = settingKinds().find(key);
    if (found == settingKinds().end()) return false;
    kind = found->second;
    return true;
}

std::vector<SettingMisfit> misfitSettingsIn(const Poco::JSON::Object& values) {
    std::vector<std::string> keys = values.getNames();
    std::sort(keys.begin(), keys.end());
    std::vector<SettingMisfit> misfits;
    for (const auto& key : keys) {
        SettingKind kind;
        const Poco::Dynamic::Var value = values.get(key);
        // The lookup comes first: kind is set only when it succeeds, and an unknown key leaves the
        // loop body before kind is read.
        if (!settingKindOf(key, kind) || !savable(value)) continue;
        std::string reason = misfitReason(kind, value);
        if (!reason.empty()) misfits.push_back({key, std::move(reason)});
    }
    return misfits;
}

std::string describeMisfits(const std::vector<SettingMisfit>& misfits) {
    std::string text;
    // The separator goes before each entry but the first, so an empty list gives an empty text.
    for (const auto& misfit : misfits) text += (text.empty() ? "" : ", ") + misfit.key + " (" + misfit.reason + ")";
    return text;
}

std::vector<std::string> unknownSettingsIn(const Poco::JSON::Object& values) {
    std::vector<std::string> keys;
    // Filled by the lookup but not used; only whether the key was found matters here.
    SettingKind kind;
    for (const auto& key : values.getNames())
        if (!settingKindOf(key, kind)) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace quorbal::Engine::Test
