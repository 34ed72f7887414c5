#pragma once

#include <functional>
#include <string>

#include "seed_values.h"

namespace quorbal::Engine::Test {

class MigrationRunner;

// The camera address seeded into a new database: the build's setting, or else the platform's default.
std::string seedCameraAddress(const std::string& osName, const std::string& configured);

// The build's values for the keys a station may seed, with this camera address.
SeedValues buildSeeds(const std::string& cameraAddress);

// Registers the agent's schema and seed migrations, in order. The seedable rows take their values from
// `seeds`, which is asked only when the database has not been seeded yet.
void addAgentMigrations(MigrationRunner& runner, const std::string& imagesFolder,
                        const std::function<SeedValues()>& seeds);
// The same with the build's values.
void addAgentMigrations(MigrationRunner& runner, const std::string& imagesFolder, const std::string& cameraAddress);

}  // namespace quorbal::Engine::Test
