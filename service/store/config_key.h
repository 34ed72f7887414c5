#pragma once

#include <cstddef>
#include <string>

#include "config_cipher.h"

namespace Poco::Data {
class Session;
}

namespace quorbal::Engine::Test {

constexpr std::size_t kConfigKeyLength = 32;

// The passphrase of the credential cipher, kept in its own file readable only by the user.
// A missing file is created with a new random passphrase; an existing one is read as is.
// Throws when the file cannot be created or does not hold 32 printable characters.
std::string loadOrCreateConfigKey(const std::string& path);

// The credential cipher of a migrated database whose key file is `path`:
// - the file exists: its passphrase (throws like loadOrCreateConfigKey when it is broken);
// - it is missing and no stored credential is enciphered: a new key file at once;
// - it is missing while stored credentials are enciphered: never a silent new key. One error line
//   names those keys, they load as absent, and the key file is made when a credential is next saved.
ConfigCipher openConfigCipher(Poco::Data::Session& session, const std::string& path);

}  // namespace quorbal::Engine::Test
