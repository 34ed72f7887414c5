#pragma once

#include <string>
#include <vector>

#include <Poco/JSON/Object.h>

#include "config_store.h"

// Which settings only this PC may change, and which credentials belong to which address.
namespace quorbal::Engine::Test {

// Off: credentials go over plain HTTP to this PC only. For test rigs whose peers sit on another host.
constexpr char kPlainHttpCredentialsKey[] = "plain_http_credentials_enable";

// Settings that decide who may reach the agent or where its credentials may travel in clear: only a
// request from this PC may change them, never an admin host nor a remote task.
bool isLocalOnlySetting(const std::string& key);
// The members of `values` that are such settings, in key order.
std::vector<std::string> localOnlySettingsIn(const Poco::JSON::Object& values);

// A credential belongs to the address it was entered for: the client secret to the monitoring
// service's address and port, the storage login and password to the storage's address and bucket.
struct AddressCredentials {
    std::vector<std::string> address;
    std::vector<std::string> credentials;
};
const std::vector<AddressCredentials>& addressCredentials();

// The stored, non-empty credentials whose address `values` changes while not carrying them, in key
// order. An address member equal to the current value is no change.
std::vector<std::string> credentialsLeftBehind(const Poco::JSON::Object& values, const ConfigMap& current);

// How a credential that stays home is written in an exported configuration.
constexpr char kWithheldCredential[] = "********";

// Whether a configuration file sent to the file storage may hold the value of `key`: any setting but
// a credential of another address (the client secret; the storage's own login and password may go).
bool exportedToStorage(const std::string& key);

// "a, b, c": setting names for a log line or a task's result.
std::string joinedKeys(const std::vector<std::string>& keys);

}  // namespace quorbal::Engine::Test
