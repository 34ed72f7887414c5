#pragma once

#include <cstddef>
#include <string>

namespace quorbal::Engine::Test {

constexpr std::size_t kConfigKeyLength = 32;

// The passphrase of the credential cipher, kept in its own file readable only by the user.
// A missing file is created with a new random passphrase; an existing one is read as is.
// Throws when the file cannot be created or does not hold 32 printable characters.
std::string loadOrCreateConfigKey(const std::string& path);

}  // namespace quorbal::Engine::Test
