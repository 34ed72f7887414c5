#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "config_store.h"

// Typed reads of single configuration keys; each holds the store lock only while it copies the value.
namespace quorbal::Engine::Test {

// Throws "Expected string for config key: <key>" unless the value is text (a missing key included).
std::string readConfigText(const ConfigMap& config, std::mutex& storeMutex, const std::string& key);
// bool as is; int != 0; text "1"/"true" or "0"/"false" (any case); else throws.
bool readConfigBool(const ConfigMap& config, std::mutex& storeMutex, const std::string& key);
// Integers (and bools as 0/1) widened; else throws "Expected integer64 for config key: <key>".
std::int64_t readConfigInt64(const ConfigMap& config, std::mutex& storeMutex, const std::string& key);
// Throws "Missing required config key: <key>" for the first absent key.
void requireConfigKeys(const ConfigMap& config, std::mutex& storeMutex, std::initializer_list<const char*> keys);

}  // namespace quorbal::Engine::Test
