// Request targets as local clients send them: parsing, then the choice of route.
#include <cstddef>
#include <cstdint>
#include <string>

#include <Poco/Exception.h>

#include "camera_commands.h"
#include "local_request.h"
#include "monitoring_proxy_routes.h"
#include "route_group.h"

using namespace quorbal::Engine::Test;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte picks the method, the rest is the target.
    if (size == 0) return 0;
    static const char* const kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH"};
    const std::string method = kMethods[data[0] % 5];
    const std::string target(reinterpret_cast<const char*>(data + 1), size - 1);
    RequestTarget parsed;
    try {
        parsed = parseRequestTarget(target);
    } catch (const Poco::SyntaxException&) {
        return 0;
    }
    for (const auto& segment : parsed.segments) {
        if (segment.empty()) __builtin_trap();  // empty segments are dropped
    }
    switch (routeGroupFor(parsed.segments)) {
        case RouteGroup::Camera:
            findCameraCommand(parsed.segments[1]);
            break;
        case RouteGroup::Monitoring:
            matchMonitoringRoute(method, parsed.segments);
            break;
        default:
            break;
    }
    return 0;
}
