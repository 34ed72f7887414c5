#pragma once

#include <string>

namespace quorbal::Engine::Test {

class MigrationRunner;

// The camera address seeded into a new database: the build's setting, or else the platform's default.
std::string seedCameraAddress(const std::string& osName, const std::string& configured);

// Registers the agent's schema and seed migrations, in order. The two values become seed rows.
void addAgentMigrations(MigrationRunner& runner, const std::string& imagesFolder, const std::string& cameraAddress);

}  // namespace quorbal::Engine::Test
