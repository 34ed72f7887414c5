/*
 * Sorts a path into a route group by its number of segments and its first one or two names:
 * download/x is Download, ui or ui/x is Ui, api/agent/x is Agent.
 */
#include "route_group.h"

namespace quorbal::Engine::Test {

RouteGroup routeGroupFor(const std::vector<std::string>& segments) {
    if (segments.size() == 2 && segments[0] == "download") return RouteGroup::Download;
    if (!segments.empty() && segments.size() <= 2 && segments[0] == "ui") return RouteGroup::Ui;
    if (segments.size() < 2 || segments[0] != "api") return RouteGroup::None;
    // Length is tested before the second name, so a bare api/agent or api/monitoring counts as
    // Camera.
    if (segments.size() == 2) return RouteGroup::Camera;
    if (segments[1] == "agent") return RouteGroup::Agent;
    if (segments[1] == "monitoring" && segments.size() <= 5) return RouteGroup::Monitoring;
    return RouteGroup::None;
}

}  // namespace quorbal::Engine::Test
