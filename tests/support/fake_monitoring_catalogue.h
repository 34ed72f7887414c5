#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fake_http_peer.h"

namespace quorbal::Testing {

// What a request to the monitoring stand-in addresses, after the path prefix.
enum class MonitoringRoute {
    Unknown,
    Token,
    // the station's own device resource
    PostAttributes,
    PostRecognition,
    GetTask,
    ConfirmTask,
    RejectTask,
    ReportTaskError,
    // catalogue
    Stores,
    StoreTypes,
    StoreDepartments,
    StoreRegions,
    DeviceModels,
    CreateDeviceModel,
    DeviceList,
    CreateDevice,
    DeviceAttributesList,
    DeviceInfo,
    UpdateDevice,
    DeleteDevice,
    DeviceAttributes,
};

const char* routeName(MonitoringRoute route);

// The monitoring service's registry: stores with their types, departments and regions, device
// models, devices and the attribute lists the devices posted. Lists are answered as paged objects
// {"items": [...], "total": n, "page": p, "size": s}. Thread safe.
class FakeMonitoringCatalogue {
public:
    using QueryPairs = std::vector<std::pair<std::string, std::string>>;

    // Seeds two stores, their references, one model and the device `seedDeviceId` (when not empty).
    explicit FakeMonitoringCatalogue(const std::string& seedDeviceId);

    // Answers a catalogue route; `itemId` is the decoded device id of the per-device routes.
    ScriptedReply answer(MonitoringRoute route, const std::string& itemId, const QueryPairs& query,
                         const std::string& body);

    // Registry access for tests; JSON texts in and out.
    void putDevice(const std::string& deviceJson);  // an object with a string "id"; replaces one with that id
    std::string device(const std::string& id) const;  // compact JSON; empty when unknown
    std::vector<std::string> deviceIds() const;
    void setDeviceAttributes(const std::string& deviceId, const std::string& arrayJson);
    std::string deviceAttributes(const std::string& deviceId) const;  // the last list; "[]" when none

private:
    ScriptedReply page(const std::vector<std::string>& items, const QueryPairs& query) const;
    ScriptedReply createModel(const std::string& body);
    ScriptedReply createDevice(const std::string& body);
    ScriptedReply deviceAttributesOf(const std::string& body) const;
    ScriptedReply updateDevice(const std::string& id, const std::string& body);

    mutable std::mutex mutex_;
    std::vector<std::string> stores_, storeTypes_, storeDepartments_, storeRegions_, models_;
    std::map<std::string, std::string> devices_;  // id -> compact JSON object
    std::map<std::string, std::string> attributes_;  // device id -> compact JSON array
    int nextId_ = 100;
};

}  // namespace quorbal::Testing
