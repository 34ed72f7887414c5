/*
 * Offers the service's store and device operations as one-line methods over a shared runner. Each
 * method fills a CatalogueCall with its name, HTTP method, path, expected status, optional body
 * and logging style, and runCatalogue() parses the body, sends the request through onLoopClient()
 * and maps the outcome to a code. Code 0 means that the expected status arrived; a different
 * status, a rejected body and a transport failure share one error code. The requests bypass
 * paced(), so a hold on the service does not stop them and their failures do not lengthen it.
 */
#include <boost/json/object.hpp>
#include <spdlog/spdlog.h>

#include "log_holder.h"
#include "log_text.h"
#include "monitoring_driver.h"
#include "monitoring_text.h"
#include "strict_json.h"
#include "uri_text.h"

namespace quorbal::Engine::Sync {
namespace {

constexpr int kNetworkError = -6207;
constexpr int kOk = 200;
constexpr int kCreated = 201;

enum class Method { Get, Post, Patch, Delete };

// How an operation announces itself; a few differ from the plain "<name>() called;".
enum class CallLine {
    Plain,
    NoSemicolon,  // "<name>() called"
    WithRequest,  // "<name>() called, request: <body>;", once the body parsed
    Only,         // the call line and nothing else, not even on failure
};

// The device id stays one path segment, whatever it contains.
std::string devicesPath(const std::string& deviceId, const char* tail = "") {
    // Only the id is encoded; the tail is appended as it is, so its slash still separates
    // segments.
    return "/devices/" + REST::encodePathSegment(deviceId) + tail;
}

}  // namespace

// Describes one operation. The body is only pointed at, so the string must outlive the call; the
// methods below pass the address of their own parameter, which does.
struct MonitoringDriver::CatalogueCall {
    const char* name;
    Method method;
    std::string path;  // after the "/v1" or "/api/v1" prefix
    // The one status that counts as success: a 200 where 201 is expected is a failure.
    int success;
    const std::string* body = nullptr;  // text of a JSON object; null for the requests without one
    CallLine line = CallLine::Plain;
};

// Failures inside the try block come back as a result with kNetworkError, so callers check the
// code rather than catch.
MonitoringDriver::CatalogueResult MonitoringDriver::runCatalogue(const CatalogueCall& call,
                                                                 const Params& params) const {
    auto logger = LogHolder::instance().logger();
    // WithRequest is absent here because its line waits until the body has parsed.
    if (call.line == CallLine::Plain || call.line == CallLine::Only) logger->info("{}() called;", call.name);
    if (call.line == CallLine::NoSemicolon) logger->info("{}() called", call.name);
    const auto fail = [&](const std::string& text) {
        if (call.line != CallLine::Only) logger->error("{}() exception: {};", call.name, text);
        // The response here is a blank one, unlike that of an unexpected status, which keeps what
        // the service sent.
        return CatalogueResult{kNetworkError, REST::RawResponse{}};
    };
    try {
        boost::json::object body;
        // Parsed before a client is used, so a body the parser rejects ends in the catch below
        // with no request sent. Calls without a body keep the empty object, which get and del do
        // not take.
        if (call.body != nullptr) body = Driver::StrictJson::parseObject(*call.body);
        if (call.line == CallLine::WithRequest) logger->info("{}() called, request: {};", call.name, Utils::logText(*call.body));

        // onLoopClient() holds the clients' shared lock while this runs, so start() cannot replace
        // the client in mid-request and waits for it instead.
        REST::RawResponse reply = onLoopClient([&](const REST::RestClient& client) {
            const std::string path = (developer_mode_ ? "/v1" : "/api/v1") + call.path;
            switch (call.method) {
                case Method::Get:
                    return client.get(path, params);
                case Method::Delete:
                    return client.del(path, params);
                case Method::Patch:
                    return client.patchJson(path, body, params);
                case Method::Post:
                    // Post goes on to the return after the switch, which also keeps control from
                    // running off the end of the lambda. A Method added without its own case would
                    // be sent as a POST too.
                    break;
            }
            return client.postJson(path, body, params);
        });
        // Logged whatever the status, so "completed" means that a reply came, not that it was the
        // expected one.
        if (call.line != CallLine::Only) logger->info("{}() completed, response: {};", call.name, Utils::logText(reply.body));
        // Example: create_device answered with 200 instead of 201 gives -6207, with the reply
        // still attached for the caller to inspect.
        const int code = reply.status == call.success ? 0 : kNetworkError;
        return {code, std::move(reply)};
    } catch (const std::exception& error) {
        return fail(errorText(error));
    } catch (...) {
        return fail("unknown error");
    }
}

MonitoringDriver::CatalogueResult MonitoringDriver::get_stores_list(const Params& params) const {
    return runCatalogue({"get_stores_list", Method::Get, "/stores", kOk, nullptr, CallLine::NoSemicolon}, params);
}

MonitoringDriver::CatalogueResult MonitoringDriver::get_stores_types_list(const Params& params) const {
    return runCatalogue({"get_stores_types_list", Method::Get, "/stores/types", kOk}, params);
}

MonitoringDriver::CatalogueResult MonitoringDriver::get_stores_departments_list(const Params& params) const {
    return runCatalogue({"get_stores_departments_list", Method::Get, "/stores/departments", kOk}, params);
}

MonitoringDriver::CatalogueResult MonitoringDriver::get_stores_regions_list(const Params& params) const {
    return runCatalogue({"get_stores_regions_list", Method::Get, "/stores/regions", kOk}, params);
}

MonitoringDriver::CatalogueResult MonitoringDriver::get_devices_models_list(const Params& params) const {
    return runCatalogue({"get_devices_models_list", Method::Get, "/devices/models", kOk}, params);
}

MonitoringDriver::CatalogueResult MonitoringDriver::create_device_model(const std::string& body,
                                                                        const Params& params) const {
    return runCatalogue(
        {"create_device_model", Method::Post, "/devices/models", kCreated, &body, CallLine::WithRequest}, params);
}

MonitoringDriver::CatalogueResult MonitoringDriver::get_device_list(const Params& params) const {
    return runCatalogue({"get_device_list", Method::Get, "/devices", kOk}, params);
}

MonitoringDriver::CatalogueResult MonitoringDriver::get_device_info(const std::string& deviceId,
                                                                    const Params& params) const {
    // The id comes from the caller, not from settings_.device_id, so other devices can be queried
    // too.
    return runCatalogue({"get_device_info", Method::Get, devicesPath(deviceId), kOk}, params);
}

MonitoringDriver::CatalogueResult MonitoringDriver::create_device(const std::string& body,
                                                                  const Params& params) const {
    // With CallLine::Only neither the response nor a failure is logged here, so the returned
    // result is the only sign of how it went.
    return runCatalogue({"create_device", Method::Post, "/devices", kCreated, &body, CallLine::Only}, params);
}

MonitoringDriver::CatalogueResult MonitoringDriver::get_device_attributes(const std::string& deviceId,
                                                                          const Params& params) const {
    return runCatalogue({"get_device_attributes", Method::Get, devicesPath(deviceId, "/attributes"), kOk}, params);
}

MonitoringDriver::CatalogueResult MonitoringDriver::get_device_attributes_list(const std::string& body,
                                                                               const Params& params) const {
    // A POST that reads: the body carries the query, and 200 is expected rather than the 201 of
    // the creating calls.
    return runCatalogue({"get_device_attributes_list", Method::Post, "/devices/data", kOk, &body}, params);
}

MonitoringDriver::CatalogueResult MonitoringDriver::update_device_data(const std::string& deviceId,
                                                                       const std::string& body,
                                                                       const Params& params) const {
    // The plain call line leaves the body out of the log; only the response is written.
    return runCatalogue({"update_device_data", Method::Patch, devicesPath(deviceId), kOk, &body}, params);
}

MonitoringDriver::CatalogueResult MonitoringDriver::delete_device(const std::string& deviceId,
                                                                  const Params& params) const {
    // Only 200 counts as done; another success status such as 204 gives -6207.
    return runCatalogue({"delete_device", Method::Delete, devicesPath(deviceId), kOk}, params);
}

}  // namespace quorbal::Engine::Sync
