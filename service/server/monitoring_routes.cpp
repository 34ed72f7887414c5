/*
 * Relays catalogue requests from local clients to the monitoring service and sends back its
 * answer. A request is matched to a route, then passes the admin check and, where its body is
 * forwarded, the JSON check, before the current worker makes the call. The worker yields a code
 * and the raw reply, whose body must parse to a JSON object before anything is sent.
 */
#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPServerResponse.h>

#include "local_reply.h"
#include "monitoring_driver.h"
#include "monitoring_proxy_routes.h"
#include "server.h"

namespace quorbal::Engine::Test {
namespace {

using Sync::MonitoringDriver;

// The query goes along in every case, the id only for operations on one device. The body is read
// only in the cases that forward it, because text() pulls it from the connection on first use.
MonitoringDriver::CatalogueResult callOperation(const MonitoringDriver& worker, const ProxyRoute& route,
                                                const LocalRequest& request) {
    const REST::QueryParams& query = request.target.query;
    const std::string& id = route.deviceId;
    switch (route.operation) {
        case CatalogueOperation::GetStoresList:
            return worker.get_stores_list(query);
        case CatalogueOperation::GetStoresTypesList:
            return worker.get_stores_types_list(query);
        case CatalogueOperation::GetStoresDepartmentsList:
            return worker.get_stores_departments_list(query);
        case CatalogueOperation::GetStoresRegionsList:
            return worker.get_stores_regions_list(query);
        case CatalogueOperation::GetDeviceList:
            return worker.get_device_list(query);
        case CatalogueOperation::CreateDevice:
            return worker.create_device(request.body.text(), query);
        case CatalogueOperation::GetDeviceAttributesList:
            return worker.get_device_attributes_list(request.body.text(), query);
        case CatalogueOperation::GetDevicesModelsList:
            return worker.get_devices_models_list(query);
        case CatalogueOperation::CreateDeviceModel:
            return worker.create_device_model(request.body.text(), query);
        case CatalogueOperation::GetDeviceInfo:
            return worker.get_device_info(id, query);
        case CatalogueOperation::UpdateDeviceData:
            return worker.update_device_data(id, request.body.text(), query);
        case CatalogueOperation::DeleteDevice:
            return worker.delete_device(id, query);
        case CatalogueOperation::GetDeviceAttributes:
            return worker.get_device_attributes(id, query);
    }
    // The switch has no default, so a compiler that warns about unhandled enumerators can point
    // out a new operation; a value without a case ends here.
    throw Poco::NotImplementedException("monitoring route");
}

// The service's reply body as an object; anything else is a failure the route does not map (→ 500).
Poco::JSON::Object::Ptr replyObject(const std::string& body) {
    const Poco::Dynamic::Var root = Poco::JSON::Parser().parse(body);
    const auto object = root.extract<Poco::JSON::Object::Ptr>();  // Poco::BadCastException otherwise
    if (object.isNull()) throw Poco::JSON::JSONException("service reply is not an object");
    return object;
}

}  // namespace

bool Server::handleMonitoringRoute(const LocalRequest& request, Poco::Net::HTTPServerResponse& response) {
    const auto route = matchMonitoringRoute(request.method, request.segments());
    // False leaves the response untouched, so the caller can still answer; once a route matches,
    // the function returns true or throws.
    if (!route) return false;
    if (refuseUnlessAdmin(request.http, response)) return true;
    if (carriesBody(route->operation) && refuseUnlessJson(request.http, response)) return true;
    // Our own copy: a set_config that replaces the worker meanwhile cannot destroy it under the call.
    const auto worker = monitoringDriver();
    if (!worker) throw Poco::NullPointerException("No monitoring worker");

    const auto [code, reply] = callOperation(*worker, *route, request);
    // Parsed before the status is set, so a reply that is not an object throws while the response
    // is still unchanged.
    const Poco::JSON::Object::Ptr data = replyObject(reply.body);
    // A nonzero code takes over the service's status: a reply with status 404 is passed on as 404,
    // with its body still sent as the data.
    if (code != 0) {
        response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(reply.status), reply.reason);
    }
    sendData(response, code, data);
    return true;
}

}  // namespace quorbal::Engine::Test
