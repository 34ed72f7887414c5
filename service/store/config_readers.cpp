/*
 * Reads single settings out of the shared in-memory map and checks their type, throwing an error
 * that names the key when it does not fit. Each typed read takes a copy of the value under the
 * store lock and examines it after the lock is released. The caller must not already hold that
 * mutex, since it is not recursive.
 */
#include "config_readers.h"

#include <stdexcept>

#include <Poco/String.h>

namespace quorbal::Engine::Test {
namespace {

// A missing key comes back as an empty Var, which fits none of the type tests, so the typed
// readers report it with the same error as a wrong type.
Poco::Dynamic::Var copyOf(const ConfigMap& config, std::mutex& storeMutex, const std::string& key) {
    std::lock_guard<std::mutex> lock(storeMutex);
    const auto entry = config.find(key);
    return entry == config.end() ? Poco::Dynamic::Var() : entry->second;
}

// Poco counts bool among the integers, hence the exclusion.
bool isIntegerType(const Poco::Dynamic::Var& value) {
    return value.isInteger() && !value.isBoolean();
}

}  // namespace

std::string readConfigText(const ConfigMap& config, std::mutex& storeMutex, const std::string& key) {
    const Poco::Dynamic::Var value = copyOf(config, storeMutex, key);
    if (value.isEmpty() || !value.isString()) throw std::runtime_error("Expected string for config key: " + key);
    return value.extract<std::string>();
}

bool readConfigBool(const ConfigMap& config, std::mutex& storeMutex, const std::string& key) {
    const Poco::Dynamic::Var value = copyOf(config, storeMutex, key);
    if (value.isBoolean()) return value.extract<bool>();
    if (isIntegerType(value)) return value.convert<Poco::Int64>() != 0;
    if (value.isString()) {
        const std::string& text = value.extract<std::string>();
        // "TRUE" and "1" give true; "yes" and empty text match neither line and throw.
        if (text == "1" || Poco::icompare(text, "true") == 0) return true;
        if (text == "0" || Poco::icompare(text, "false") == 0) return false;
        throw std::runtime_error("Expected boolean string for key: " + key);
    }
    throw std::runtime_error("Expected bool/int/string for config key: " + key);
}

std::int64_t readConfigInt64(const ConfigMap& config, std::mutex& storeMutex, const std::string& key) {
    const Poco::Dynamic::Var value = copyOf(config, storeMutex, key);
    if (value.isBoolean()) return value.extract<bool>() ? 1 : 0;
    if (isIntegerType(value)) return value.convert<Poco::Int64>();
    throw std::runtime_error("Expected integer64 for config key: " + key);
}

// One lock spans the whole list, so the keys are checked against a single state of the map. Only
// presence counts: a key holding empty text passes.
void requireConfigKeys(const ConfigMap& config, std::mutex& storeMutex, std::initializer_list<const char*> keys) {
    std::lock_guard<std::mutex> lock(storeMutex);
    for (const char* key : keys)
        if (config.find(key) == config.end()) throw std::runtime_error(std::string("Missing required config key: ") + key);
}

}  // namespace quorbal::Engine::Test
