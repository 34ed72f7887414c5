/*
 * Encrypts credential text to Base64 and back with a passphrase held in one state block that
 * copies of a cipher share. The passphrase is given at construction or fetched by a callback on
 * the first encryption, after which every copy can decrypt with it. The mutex covers only the
 * passphrase; the cryptographic work runs on a local copy outside the lock. A separate check
 * judges by length and alphabet whether text could be ciphertext, without a key.
 */
#include "config_cipher.h"

#include <memory>
#include <mutex>
#include <stdexcept>

#include <Poco/Crypto/Cipher.h>
#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>

namespace quorbal::Engine::Test {
namespace {

constexpr int kIterations = 2000;
constexpr std::size_t kBlockSize = 16;

std::unique_ptr<Poco::Crypto::Cipher> makeCipher(const std::string& passphrase) {
    Poco::Crypto::CipherKey key("aes-256-cbc", passphrase, "", kIterations, "md5");
    return std::unique_ptr<Poco::Crypto::Cipher>(Poco::Crypto::CipherFactory::defaultFactory().createCipher(key));
}

bool isBase64Letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

struct ConfigCipher::State {
    std::mutex mutex;
    std::string passphrase;  // empty until known
    MakePassphrase make;
};

ConfigCipher::ConfigCipher(std::string passphrase) : state_(std::make_shared<State>()) {
    state_->passphrase = std::move(passphrase);
}

ConfigCipher::ConfigCipher(MakePassphrase make) : state_(std::make_shared<State>()) {
    state_->make = std::move(make);
}

bool ConfigCipher::hasPassphrase() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return !state_->passphrase.empty();
}

std::string ConfigCipher::encryptValue(const std::string& text) const {
    std::string passphrase;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // The callback runs under the lock, so two simultaneous first encryptions cannot obtain
        // two passphrases; it must not use this cipher itself, as the mutex is not recursive. If
        // it throws, the passphrase stays empty and the next encryption asks again.
        if (state_->passphrase.empty()) {
            if (!state_->make) throw std::runtime_error("No configuration key to encrypt with");
            state_->passphrase = state_->make();
        }
        passphrase = state_->passphrase;
    }
    return makeCipher(passphrase)->encryptString(text, Poco::Crypto::Cipher::ENC_BASE64);
}

std::string ConfigCipher::decryptValue(const std::string& text) const {
    std::string passphrase;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        passphrase = state_->passphrase;
    }
    // The callback is not consulted here, since a newly made passphrase could not open text
    // encrypted earlier.
    if (passphrase.empty()) throw std::runtime_error("No configuration key to decrypt with");
    return makeCipher(passphrase)->decryptString(text, Poco::Crypto::Cipher::ENC_BASE64);
}

bool looksEnciphered(const std::string& text) {
    std::string letters;
    for (const char c : text) {
        if (c == '\r' || c == '\n') continue;
        letters += c;
    }
    if (letters.empty() || letters.size() % 4 != 0) return false;
    std::size_t padding = 0;
    while (padding < 2 && letters[letters.size() - 1 - padding] == '=') ++padding;
    for (std::size_t i = 0; i < letters.size() - padding; ++i)
        if (!isBase64Letter(letters[i])) return false;
    // 24 letters ending in "==" give 24 / 4 * 3 - 2 = 16 bytes, one block, so true; "password"
    // gives 6, so false.
    const std::size_t bytes = letters.size() / 4 * 3 - padding;
    return bytes % kBlockSize == 0;
}

}  // namespace quorbal::Engine::Test
