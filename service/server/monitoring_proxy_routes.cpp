/*
 * Maps a method and decoded path segments to one catalogue operation, with the device id where the
 * path names one, and tells which operations take a body. Matching goes by segment count, resource
 * and method; whatever fits no route gives nullopt, paths of six or more segments included.
 */
#include "monitoring_proxy_routes.h"

namespace quorbal::Engine::Test {

// matchMonitoringRoute reaches these four by POST or PATCH; its GET and DELETE routes carry no
// body.
bool carriesBody(CatalogueOperation operation) {
    using Op = CatalogueOperation;
    return operation == Op::CreateDevice || operation == Op::GetDeviceAttributesList ||
           operation == Op::CreateDeviceModel || operation == Op::UpdateDeviceData;
}

std::optional<ProxyRoute> matchMonitoringRoute(const std::string& method, const std::vector<std::string>& segments) {
    using Op = CatalogueOperation;
    // Also guards the indexing below: from here on segments[2] exists.
    if (segments.size() < 3 || segments[0] != "api" || segments[1] != "monitoring") return std::nullopt;
    const std::string& resource = segments[2];
    const bool get = method == "GET";
    const bool post = method == "POST";

    if (segments.size() == 3) {
        if (resource == "stores" && get) return ProxyRoute{Op::GetStoresList, {}};
        if (resource == "devices" && get) return ProxyRoute{Op::GetDeviceList, {}};
        if (resource == "devices" && post) return ProxyRoute{Op::CreateDevice, {}};
        return std::nullopt;
    }

    const std::string& fourth = segments[3];
    if (segments.size() == 4 && resource == "stores" && get) {
        if (fourth == "types") return ProxyRoute{Op::GetStoresTypesList, {}};
        if (fourth == "departments") return ProxyRoute{Op::GetStoresDepartmentsList, {}};
        if (fourth == "regions") return ProxyRoute{Op::GetStoresRegionsList, {}};
        return std::nullopt;
    }
    if (resource != "devices") return std::nullopt;

    if (segments.size() == 4) {
        // Fixed names first; any other fourth segment is a device id ("data" and "models" included).
        if (post && fourth == "data") return ProxyRoute{Op::GetDeviceAttributesList, {}};
        if (get && fourth == "models") return ProxyRoute{Op::GetDevicesModelsList, {}};
        if (post && fourth == "models") return ProxyRoute{Op::CreateDeviceModel, {}};
        // The segment is already percent-decoded, so an id sent as "a%2Fb" arrives here as "a/b".
        if (get) return ProxyRoute{Op::GetDeviceInfo, fourth};
        if (method == "PATCH") return ProxyRoute{Op::UpdateDeviceData, fourth};
        if (method == "DELETE") return ProxyRoute{Op::DeleteDevice, fourth};
        return std::nullopt;
    }
    // GET on "/api/monitoring/devices/17/attributes" gives GetDeviceAttributes with id 17; no
    // other form of five segments matches.
    if (segments.size() == 5 && get && segments[4] == "attributes") return ProxyRoute{Op::GetDeviceAttributes, fourth};
    return std::nullopt;
}

}  // namespace quorbal::Engine::Test
