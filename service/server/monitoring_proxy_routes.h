#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorbal::Engine::Test {

// The monitoring service's catalogue operations that local clients reach through /api/monitoring.
enum class CatalogueOperation {
    GetStoresList,
    GetStoresTypesList,
    GetStoresDepartmentsList,
    GetStoresRegionsList,
    GetDeviceList,
    CreateDevice,
    GetDeviceAttributesList,
    GetDevicesModelsList,
    CreateDeviceModel,
    GetDeviceInfo,
    UpdateDeviceData,
    DeleteDevice,
    GetDeviceAttributes,
};

struct ProxyRoute {
    CatalogueOperation operation;
    std::string deviceId;  // the decoded fourth segment, for the operations on one device
};

// True for the operations that pass the request's body on to the service.
bool carriesBody(CatalogueOperation operation);

// The route for a method and the decoded path segments (starting with "api", "monitoring"); none → 404.
std::optional<ProxyRoute> matchMonitoringRoute(const std::string& method, const std::vector<std::string>& segments);

}  // namespace quorbal::Engine::Test
