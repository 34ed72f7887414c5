#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quorbal::Engine::Test {

// The cipher of the credential settings: AES-256-CBC with key and IV derived from a passphrase
// (EVP_BytesToKey, md5, 2000 iterations, no salt), so equal texts give equal ciphertexts.
// The encrypted side is Base64 with CR LF after every 72 characters.
// Copies share one passphrase.
class ConfigCipher {
public:
    using MakePassphrase = std::function<std::string()>;

    explicit ConfigCipher(std::string passphrase);
    // No passphrase yet: decryption fails, and the first encryption gets one from `make` (which keeps it
    // wherever it belongs). Without `make`, encryption fails too.
    explicit ConfigCipher(MakePassphrase make = {});

    bool hasPassphrase() const;
    // Both throw on failure (for decryption: no passphrase, bad Base64, bad padding, another passphrase).
    std::string encryptValue(const std::string& text) const;
    std::string decryptValue(const std::string& text) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// True for text of the cipher's encrypted form: Base64 (line breaks allowed) of whole cipher blocks.
// A plain value such as a seeded login is not.
bool looksEnciphered(const std::string& text);

}  // namespace quorbal::Engine::Test
