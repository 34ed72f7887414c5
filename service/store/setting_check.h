#pragma once

#include <string>
#include <vector>

#include <Poco/JSON/Object.h>

// Whether a value given for a setting is one its readers can use, before anything is saved.
namespace quorbal::Engine::Test {

enum class SettingKind {
    Text,
    Integer,  // a JSON integer that a 32-bit "int" row holds
    Boolean,  // true or false
    Port,     // text of a number from 1 to 65535
};

// The kind of a setting of this agent; false for a key that is no setting of it.
bool settingKindOf(const std::string& key, SettingKind& kind);

struct SettingMisfit {
    std::string key;
    std::string reason;  // for people; never holds the value (it may be a secret)
};

// The members of `values` whose value does not fit their setting, in key order. A value of a JSON type
// that no setting can hold (null, array, object) is left to the save, which refuses it; keys that are
// no setting of this agent are not misfits (see unknownSettingsIn).
std::vector<SettingMisfit> misfitSettingsIn(const Poco::JSON::Object& values);

// "key (reason), key (reason)": for a log line or a task's result.
std::string describeMisfits(const std::vector<SettingMisfit>& misfits);

// The members of `values` that are no setting of this agent, in key order: stored, read by nothing.
std::vector<std::string> unknownSettingsIn(const Poco::JSON::Object& values);

}  // namespace quorbal::Engine::Test
