#pragma once

#include <string>

namespace quorbal::Engine::Test {

// The cipher of the credential settings: AES-256-CBC with key and IV derived from a passphrase
// (EVP_BytesToKey, md5, 2000 iterations, no salt), so equal texts give equal ciphertexts.
// The encrypted side is Base64 with CR LF after every 72 characters.
class ConfigCipher {
public:
    explicit ConfigCipher(std::string passphrase);

    // Both throw on failure (for decryption: bad Base64, bad padding, another passphrase).
    std::string encryptValue(const std::string& text) const;
    std::string decryptValue(const std::string& text) const;

private:
    std::string passphrase_;
};

}  // namespace quorbal::Engine::Test
