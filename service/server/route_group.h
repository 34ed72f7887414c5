#pragma once

#include <string>
#include <vector>

namespace quorbal::Engine::Test {

enum class RouteGroup { None, Download, Camera, Agent, Monitoring, Ui };

// Which group of routes a path belongs to, by its segments alone.
RouteGroup routeGroupFor(const std::vector<std::string>& segments);

}  // namespace quorbal::Engine::Test
