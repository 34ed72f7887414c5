/*
 * Keeps an in-memory registry of stores, models and devices and answers catalogue requests from
 * it. Every record is held as compact JSON text and parsed again when it has to be merged or
 * nested in a reply. A request enters through answer, which takes the mutex once and passes on to
 * private handlers that take no lock themselves. Tests reach the same maps through public
 * accessors that each lock on their own, so a handler must not call those accessors: the mutex is
 * not recursive.
 */
#include "fake_monitoring_catalogue.h"

#include <sstream>
#include <stdexcept>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/NumberParser.h>

namespace quorbal::Testing {
namespace {

// Turns malformed text into an empty value instead of an exception, so callers have to look at the
// type of the result. The handler's true argument keeps object members in the order they were
// sent.
Poco::Dynamic::Var parseJson(const std::string& text) {
    try {
        Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(true));
        return parser.parse(text);
    } catch (const Poco::Exception&) {
        return {};
    }
}

Poco::JSON::Object::Ptr parseObject(const std::string& text) {
    const Poco::Dynamic::Var value = parseJson(text);
    // Tested first because extract throws on a type mismatch. An array, a bare number and text
    // that failed to parse all end here as a null pointer, which the handlers turn into a 400.
    if (value.type() != typeid(Poco::JSON::Object::Ptr)) return nullptr;
    return value.extract<Poco::JSON::Object::Ptr>();
}

template <typename Json>
std::string compact(const Json& json) {
    std::ostringstream out;
    json.stringify(out);
    return out.str();
}

ScriptedReply jsonReply(int status, std::string body) {
    ScriptedReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

ScriptedReply errorReply(int status, const std::string& message) {
    Poco::JSON::Object error(Poco::JSON_PRESERVE_KEY_ORDER);
    error.set("message", message);
    return jsonReply(status, compact(error));
}

// Members are written in the order of the initializer list, so a record's text is predictable for
// a test that compares strings.
std::string record(std::initializer_list<std::pair<const char*, Poco::Dynamic::Var>> members) {
    Poco::JSON::Object object(Poco::JSON_PRESERVE_KEY_ORDER);
    for (const auto& member : members) object.set(member.first, member.second);
    return compact(object);
}

// Takes the first pair with this name that holds a positive integer. "size=0" and "size=abc"
// therefore give the fallback, while "page=abc&page=3" gives 3. The result is positive as long as
// the fallback is, and page relies on that.
int queryNumber(const FakeMonitoringCatalogue::QueryPairs& query, const std::string& name, int fallback) {
    for (const auto& pair : query) {
        int value = 0;
        if (pair.first == name && Poco::NumberParser::tryParse(pair.second, value) && value > 0) return value;
    }
    return fallback;
}

}  // namespace

const char* routeName(MonitoringRoute route) {
    switch (route) {
        case MonitoringRoute::Unknown: return "unknown";
        case MonitoringRoute::Token: return "token";
        case MonitoringRoute::PostAttributes: return "post attributes";
        case MonitoringRoute::PostRecognition: return "post recognition";
        case MonitoringRoute::GetTask: return "get task";
        case MonitoringRoute::ConfirmTask: return "confirm task";
        case MonitoringRoute::RejectTask: return "reject task";
        case MonitoringRoute::ReportTaskError: return "report task error";
        case MonitoringRoute::Stores: return "stores";
        case MonitoringRoute::StoreTypes: return "store types";
        case MonitoringRoute::StoreDepartments: return "store departments";
        case MonitoringRoute::StoreRegions: return "store regions";
        case MonitoringRoute::DeviceModels: return "device models";
        case MonitoringRoute::CreateDeviceModel: return "create device model";
        case MonitoringRoute::DeviceList: return "device list";
        case MonitoringRoute::CreateDevice: return "create device";
        case MonitoringRoute::DeviceAttributesList: return "device attributes list";
        case MonitoringRoute::DeviceInfo: return "device info";
        case MonitoringRoute::UpdateDevice: return "update device";
        case MonitoringRoute::DeleteDevice: return "delete device";
        case MonitoringRoute::DeviceAttributes: return "device attributes";
    }
    // Reached only by a value outside the enumeration. The switch has no default label, so a
    // compiler that checks enum switches can point out a newly added route.
    return "unknown";
}

// The seeded numeric ids stay below the start of nextId_ (100), so generated ids do not meet them.
// The type_id, region_id, model_id and store_id values refer to records seeded here and have to
// change together with them.
FakeMonitoringCatalogue::FakeMonitoringCatalogue(const std::string& seedDeviceId) {
    storeTypes_ = {record({{"id", 1}, {"name", "Supermarket"}}), record({{"id", 2}, {"name", "Convenience"}})};
    storeDepartments_ = {record({{"id", 1}, {"name", "Fruit and vegetables"}}),
                         record({{"id", 2}, {"name", "Bakery"}})};
    storeRegions_ = {record({{"id", 1}, {"name", "North"}}), record({{"id", 2}, {"name", "South"}})};
    stores_ = {record({{"id", 1}, {"name", "Store 1"}, {"type_id", 1}, {"region_id", 1}, {"address", "1 Main St"}}),
               record({{"id", 2}, {"name", "Store 2"}, {"type_id", 2}, {"region_id", 2}, {"address", "2 Side St"}})};
    models_ = {record({{"id", 1}, {"name", "Sightra S1"}, {"manufacturer", "Quorbal"}})};
    if (!seedDeviceId.empty())
        devices_[seedDeviceId] = record({{"id", seedDeviceId}, {"name", "Checkout 1"}, {"model_id", 1}, {"store_id", 1}});
}

ScriptedReply FakeMonitoringCatalogue::answer(MonitoringRoute route, const std::string& itemId,
                                              const QueryPairs& query, const std::string& body) {
    // Held until the reply is built, so a handler may keep iterators and references into the maps
    // while it works.
    std::lock_guard<std::mutex> lock(mutex_);
    switch (route) {
        case MonitoringRoute::Stores: return page(stores_, query);
        case MonitoringRoute::StoreTypes: return page(storeTypes_, query);
        case MonitoringRoute::StoreDepartments: return page(storeDepartments_, query);
        case MonitoringRoute::StoreRegions: return page(storeRegions_, query);
        case MonitoringRoute::DeviceModels: return page(models_, query);
        case MonitoringRoute::CreateDeviceModel: return createModel(body);
        case MonitoringRoute::CreateDevice: return createDevice(body);
        case MonitoringRoute::DeviceAttributesList: return deviceAttributesOf(body);
        case MonitoringRoute::UpdateDevice: return updateDevice(itemId, body);
        case MonitoringRoute::DeviceList: {
            std::vector<std::string> items;
            // The map is ordered by id, so pages follow id order, not creation order, and a new
            // device can shift the items on later pages.
            for (const auto& device : devices_) items.push_back(device.second);
            return page(items, query);
        }
        case MonitoringRoute::DeviceInfo: {
            const auto found = devices_.find(itemId);
            return found == devices_.end() ? errorReply(404, "device not found") : jsonReply(200, found->second);
        }
        case MonitoringRoute::DeleteDevice: {
            if (devices_.erase(itemId) == 0) return errorReply(404, "device not found");
            // Drops the list along with the device, so a device created later under the same id
            // starts with no attributes.
            attributes_.erase(itemId);
            return jsonReply(200, record({{"id", itemId}, {"deleted", true}}));
        }
        case MonitoringRoute::DeviceAttributes: {
            if (devices_.count(itemId) == 0) return errorReply(404, "device not found");
            const auto found = attributes_.find(itemId);
            const std::string list = found == attributes_.end() ? "[]" : found->second;
            // The stored text is parsed before it is set, so it appears as a nested array and not
            // as a quoted string.
            return jsonReply(200, record({{"device_id", itemId}, {"attributes", parseJson(list)}}));
        }
        // Takes the token route, the station's own device routes and Unknown, none of which has
        // data here.
        default: return errorReply(404, "Not Found");
    }
}

// Pages count from 1. With two stores, "page=2&size=1" gives first = 1, so only the second store
// is listed while total stays 2. A page past the end is a 200 with no items.
ScriptedReply FakeMonitoringCatalogue::page(const std::vector<std::string>& items, const QueryPairs& query) const {
    const int pageNumber = queryNumber(query, "page", 1);
    const int size = queryNumber(query, "size", 50);
    Poco::JSON::Array list;
    // Both factors are widened before the multiplication, so the product is not computed in int.
    // Since the page number is at least 1, the subtraction cannot go below zero.
    const size_t first = static_cast<size_t>(pageNumber - 1) * static_cast<size_t>(size);
    for (size_t i = first; i < items.size() && i < first + static_cast<size_t>(size); ++i) list.add(parseJson(items[i]));
    Poco::JSON::Object reply(Poco::JSON_PRESERVE_KEY_ORDER);
    reply.set("items", list);
    reply.set("total", static_cast<int>(items.size()));
    reply.set("page", pageNumber);
    reply.set("size", size);
    return jsonReply(200, compact(reply));
}

ScriptedReply FakeMonitoringCatalogue::createModel(const std::string& body) {
    Poco::JSON::Object::Ptr model = parseObject(body);
    if (!model || !model->has("name")) return errorReply(400, "a model needs a name");
    // Overwrites any id the client sent. The counter is shared with createDevice, so a model
    // created first gets 100 and the next generated device id is "device-101". A refused body uses
    // up no number.
    model->set("id", nextId_++);
    models_.push_back(compact(*model));
    return jsonReply(201, models_.back());
}

ScriptedReply FakeMonitoringCatalogue::createDevice(const std::string& body) {
    Poco::JSON::Object::Ptr device = parseObject(body);
    if (!device) return errorReply(400, "the body must be a JSON object");
    if (!device->has("id")) device->set("id", "device-" + std::to_string(nextId_++));
    // The conversion lets a numeric id serve as well: 7 is filed under the key "7", while the
    // stored object keeps the number.
    const std::string id = device->get("id").convert<std::string>();
    // Creation never replaces a device; putDevice does.
    if (devices_.count(id) != 0) return errorReply(409, "device already exists");
    devices_[id] = compact(*device);
    return jsonReply(201, devices_[id]);
}

ScriptedReply FakeMonitoringCatalogue::deviceAttributesOf(const std::string& body) const {
    // {"device_ids": [...]} narrows the answer; without it every device is listed.
    const Poco::JSON::Object::Ptr request = parseObject(body);
    if (!request) return errorReply(400, "the body must be a JSON object");
    std::vector<std::string> ids;
    // The pointer is null when the member is absent or is not an array, and both cases list every
    // device. An empty array is different: it selects nothing, giving total 0.
    if (const Poco::JSON::Array::Ptr wanted = request->getArray("device_ids")) {
        for (size_t i = 0; i < wanted->size(); ++i) ids.push_back(wanted->get(i).convert<std::string>());
    } else {
        for (const auto& device : devices_) ids.push_back(device.first);
    }
    Poco::JSON::Array items;
    for (const auto& id : ids) {
        // Unknown ids are left out without an error, so total can be smaller than the number of
        // ids asked for. An id asked for twice is listed twice.
        if (devices_.count(id) == 0) continue;
        const auto found = attributes_.find(id);
        const std::string list = found == attributes_.end() ? "[]" : found->second;
        items.add(parseJson(record({{"device_id", id}, {"attributes", parseJson(list)}})));
    }
    Poco::JSON::Object reply(Poco::JSON_PRESERVE_KEY_ORDER);
    reply.set("items", items);
    reply.set("total", static_cast<int>(items.size()));
    return jsonReply(200, compact(reply));
}

// Merges the top-level members of the body into the stored device. Members not mentioned keep
// their values, a nested object is replaced whole, and a null is stored as null instead of
// removing the member. "id" is skipped so that the object still matches its map key.
ScriptedReply FakeMonitoringCatalogue::updateDevice(const std::string& id, const std::string& body) {
    const auto found = devices_.find(id);
    if (found == devices_.end()) return errorReply(404, "device not found");
    const Poco::JSON::Object::Ptr changes = parseObject(body);
    if (!changes) return errorReply(400, "the body must be a JSON object");
    Poco::JSON::Object::Ptr device = parseObject(found->second);
    for (const auto& name : changes->getNames())
        if (name != "id") device->set(name, changes->get(name));
    found->second = compact(*device);
    return jsonReply(200, found->second);
}

// Checks the text before locking and throws without touching the registry. An existing device is
// replaced whole, not merged, but its attribute list stays.
void FakeMonitoringCatalogue::putDevice(const std::string& deviceJson) {
    const Poco::JSON::Object::Ptr device = parseObject(deviceJson);
    if (!device || !device->has("id")) throw std::invalid_argument("a device needs an \"id\": " + deviceJson);
    std::lock_guard<std::mutex> lock(mutex_);
    devices_[device->get("id").convert<std::string>()] = compact(*device);
}

std::string FakeMonitoringCatalogue::device(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = devices_.find(id);
    return found == devices_.end() ? std::string() : found->second;
}

std::vector<std::string> FakeMonitoringCatalogue::deviceIds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& device : devices_) ids.push_back(device.first);
    return ids;
}

// Replaces the earlier list and keeps the text exactly as given. Neither the JSON nor the device
// id is checked here; the routes that read the list answer only for ids present in devices_.
void FakeMonitoringCatalogue::setDeviceAttributes(const std::string& deviceId, const std::string& arrayJson) {
    std::lock_guard<std::mutex> lock(mutex_);
    attributes_[deviceId] = arrayJson;
}

std::string FakeMonitoringCatalogue::deviceAttributes(const std::string& deviceId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = attributes_.find(deviceId);
    return found == attributes_.end() ? "[]" : found->second;
}

}  // namespace quorbal::Testing
