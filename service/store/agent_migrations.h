#pragma once

#include <functional>
#include <string>

#include "config_cipher.h"
#include "seed_values.h"

namespace Poco::Data {
class Session;
}

namespace quorbal::Engine::Test {

class MigrationRunner;

// The credential cipher of the database being migrated, asked for by the steps that store credentials.
using OpenConfigCipher = std::function<ConfigCipher(Poco::Data::Session&)>;

// The camera address seeded into a new database: the build's setting, or else the platform's default.
std::string seedCameraAddress(const std::string& osName, const std::string& configured);

// The build's values for the keys a station may seed, with this camera address.
SeedValues buildSeeds(const std::string& cameraAddress);

// Registers the agent's schema and seed migrations, in order. The seedable rows take their values from
// `seeds`, which is asked only when the database has not been seeded yet. With `openCipher`, credentials
// are stored enciphered like a saved setting, seeded ones included, and one left in clear by an earlier
// version is enciphered once; without it (a bare database for a test) those steps wait for a start
// that has the cipher, and a seeded credential goes in as given.
void addAgentMigrations(MigrationRunner& runner, const std::string& imagesFolder,
                        const std::function<SeedValues()>& seeds, const OpenConfigCipher& openCipher = {});
// The same with the build's values.
void addAgentMigrations(MigrationRunner& runner, const std::string& imagesFolder, const std::string& cameraAddress,
                        const OpenConfigCipher& openCipher = {});

}  // namespace quorbal::Engine::Test
