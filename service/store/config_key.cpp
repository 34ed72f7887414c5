#include "config_key.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>
#include <Poco/File.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "log_holder.h"
#include "log_text.h"
#include "platform.h"

namespace quorbal::Engine::Test {
namespace {

const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool isValidKey(const std::string& key) {
    if (key.size() != kConfigKeyLength) return false;
    for (unsigned char c : key)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

std::string randomKey() {
    // Bytes past the largest multiple of the alphabet size are dropped so every character is equally likely.
    const unsigned limit = 256 - 256 % kAlphabet.size();
    std::string key;
    while (key.size() < kConfigKeyLength) {
        unsigned char bytes[64];
        if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("No secure random source for the configuration key");
        for (unsigned char byte : bytes) {
            if (byte < limit && key.size() < kConfigKeyLength) key += kAlphabet[byte % kAlphabet.size()];
        }
    }
    return key;
}

std::string readKey(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("Cannot read the configuration key file " + path);
    std::string key((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Tolerate the line end an editor adds.
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    if (!isValidKey(key))
        throw std::runtime_error("The configuration key file " + path + " does not hold 32 printable characters");
    return key;
}

// Written and synced to a private file beside it first, renamed and the folder synced, so that neither
// a crash nor a power cut leaves a half-written key, or one the database's enciphered values outlive.
void writeKey(const std::string& path, const std::string& key) {
    const auto cut = path.rfind(Platform::kSeparator);
    const std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
    const std::string draft = Platform::createPrivateFile(folder, "config.key.", ".tmp");
    if (draft.empty()) throw std::runtime_error("Cannot create the configuration key file in " + folder);
    std::string failure;
    if (Platform::writeDurably(draft, key.data(), key.size(), failure) != Platform::DurableWrite::Done) {
        Poco::File(draft).remove();
        throw std::runtime_error("Cannot write the configuration key file " + draft + ": " + failure);
    }
    Poco::File(draft).renameTo(path);
    if (!Platform::syncFolder(folder.empty() ? std::string(".") : folder))
        throw std::runtime_error("Cannot sync the folder of the configuration key file " + path);
}

// Keys of the stored credentials whose values are in the cipher's form (the seeded login is plain).
std::vector<std::string> encipheredKeys(Poco::Data::Session& session) {
    using namespace Poco::Data::Keywords;
    std::vector<std::string> keys, values;
    session << "SELECT key, value FROM configurations WHERE type = 'encrypted_string' ORDER BY key", into(keys),
        into(values), now;
    std::vector<std::string> found;
    for (size_t i = 0; i < keys.size(); ++i)
        if (looksEnciphered(values[i])) found.push_back(keys[i]);
    return found;
}

std::string createKey(const std::string& path) {
    const std::string key = randomKey();
    writeKey(path, key);
    LogHolder::instance().logger()->info("Configuration key created in {};", Utils::logText(path));
    return key;
}

}  // namespace

std::string loadOrCreateConfigKey(const std::string& path) {
    if (Poco::File(path).exists()) return readKey(path);
    return createKey(path);
}

ConfigCipher openConfigCipher(Poco::Data::Session& session, const std::string& path) {
    if (Poco::File(path).exists()) return ConfigCipher(readKey(path));
    const std::vector<std::string> sealed = encipheredKeys(session);
    if (sealed.empty()) return ConfigCipher(createKey(path));

    std::string names;
    for (const auto& key : sealed) names += (names.empty() ? "" : ", ") + key;
    // A new key would read the old values as their Base64 text and could store that text again.
    LogHolder::instance().logger()->error(
        "Configuration key file {} is missing while encrypted values are stored for: {}; they are treated as "
        "absent, and a new key is made when a credential is next saved;",
        Utils::logText(path), Utils::logText(names));
    return ConfigCipher([path] {
        // Another start may have made it meanwhile; otherwise a new one.
        return loadOrCreateConfigKey(path);
    });
}

}  // namespace quorbal::Engine::Test
