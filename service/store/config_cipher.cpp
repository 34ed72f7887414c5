#include "config_cipher.h"

#include <memory>

#include <Poco/Crypto/Cipher.h>
#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>

namespace quorbal::Engine::Test {
namespace {

constexpr int kIterations = 2000;

std::unique_ptr<Poco::Crypto::Cipher> makeCipher(const std::string& passphrase) {
    Poco::Crypto::CipherKey key("aes-256-cbc", passphrase, "", kIterations, "md5");
    return std::unique_ptr<Poco::Crypto::Cipher>(Poco::Crypto::CipherFactory::defaultFactory().createCipher(key));
}

}  // namespace

ConfigCipher::ConfigCipher(std::string passphrase) : passphrase_(std::move(passphrase)) {}

std::string ConfigCipher::encryptValue(const std::string& text) const {
    return makeCipher(passphrase_)->encryptString(text, Poco::Crypto::Cipher::ENC_BASE64);
}

std::string ConfigCipher::decryptValue(const std::string& text) const {
    return makeCipher(passphrase_)->decryptString(text, Poco::Crypto::Cipher::ENC_BASE64);
}

}  // namespace quorbal::Engine::Test
