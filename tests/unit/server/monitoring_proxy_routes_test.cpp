/*
 * Checks that method and path segments together pick a catalogue operation, and that a device id
 * is taken from the path where the operation needs one. Rows give only the part after the fixed
 * prefix, which the loop puts back before matching. Rows with no operation expect no match at all.
 */
#include <gtest/gtest.h>

#include "monitoring_proxy_routes.h"

using quorbal::Engine::Test::CatalogueOperation;
using quorbal::Engine::Test::matchMonitoringRoute;

TEST(MonitoringProxyRoutes, MethodAndSegmentsChooseTheOperation) {
    using Op = CatalogueOperation;
    struct Row {
        std::string method;
        std::vector<std::string> tail;  // after "api", "monitoring"
        std::optional<Op> operation;
        // Compared only when a route matches; empty for operations that address no single device.
        std::string deviceId;
    };
    // The same word can be a fixed path or a device id, depending on the method: "models" is the
    // model list for GET and a device for PATCH, while "data" is fixed for POST and a device for
    // GET. A new fixed word therefore takes that id away from devices under its method.
    const std::vector<Row> rows = {
        {"GET", {"stores"}, Op::GetStoresList, ""},
        {"GET", {"stores", "types"}, Op::GetStoresTypesList, ""},
        {"GET", {"stores", "departments"}, Op::GetStoresDepartmentsList, ""},
        {"GET", {"stores", "regions"}, Op::GetStoresRegionsList, ""},
        {"GET", {"devices"}, Op::GetDeviceList, ""},
        {"POST", {"devices"}, Op::CreateDevice, ""},
        {"POST", {"devices", "data"}, Op::GetDeviceAttributesList, ""},
        {"GET", {"devices", "models"}, Op::GetDevicesModelsList, ""},
        {"POST", {"devices", "models"}, Op::CreateDeviceModel, ""},
        {"GET", {"devices", "abc def"}, Op::GetDeviceInfo, "abc def"},
        {"GET", {"devices", "data"}, Op::GetDeviceInfo, "data"},  // a device named "data"
        {"PATCH", {"devices", "models"}, Op::UpdateDeviceData, "models"},
        {"DELETE", {"devices", "7"}, Op::DeleteDevice, "7"},
        {"GET", {"devices", "7", "attributes"}, Op::GetDeviceAttributes, "7"},
        // no route
        {"POST", {"stores"}, std::nullopt, ""},
        {"GET", {"stores", "types", "extra"}, std::nullopt, ""},
        {"GET", {"stores", "other"}, std::nullopt, ""},
        {"PUT", {"devices", "7"}, std::nullopt, ""},
        {"POST", {"devices", "7"}, std::nullopt, ""},
        {"DELETE", {"devices"}, std::nullopt, ""},
        {"GET", {"devices", "7", "other"}, std::nullopt, ""},
        {"PATCH", {"devices", "7", "attributes"}, std::nullopt, ""},
        {"GET", {"regions"}, std::nullopt, ""},
        {"get", {"stores"}, std::nullopt, ""},
    };
    for (const auto& row : rows) {
        std::vector<std::string> segments = {"api", "monitoring"};
        segments.insert(segments.end(), row.tail.begin(), row.tail.end());
        std::string name = row.method;
        for (const auto& part : row.tail) name += "/" + part;
        const auto route = matchMonitoringRoute(row.method, segments);
        // Has to be an ASSERT: it leaves the test on a mismatch, so the dereference of
        // row.operation below never meets an empty optional. The price is that later rows do not
        // run after such a failure.
        ASSERT_EQ(route.has_value(), row.operation.has_value()) << "case: " << name;
        if (route) {
            EXPECT_EQ(route->operation, *row.operation) << "case: " << name;
            EXPECT_EQ(route->deviceId, row.deviceId) << "case: " << name;
        }
    }
}
