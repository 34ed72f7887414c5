/*
 * Builds the JSON that points a station at a test's camera, fake monitoring service and storage,
 * and reads single settings back out of a reply.
 */
#include "station_settings.h"

#include <sstream>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

namespace quorbal::Testing {

std::string stationSettings(std::uint16_t cameraPort, const FakeMonitoringService& service,
                            const FakeMonitoringService::Options& serviceOptions, const S3rverProcess& storage) {
    Poco::JSON::Object settings;
    settings.set("device_ip", "127.0.0.1");
    settings.set("device_port", std::to_string(cameraPort));
    settings.set("monitoring_service_address", service.address());
    settings.set("monitoring_service_port", std::to_string(service.tokenPort()));
    settings.set("monitoring_request_frequency", 100);
    // The service and its options arrive as separate arguments, so the caller must pass the
    // options that belong to that service.
    settings.set("quorbal_monitoring_client_secret", serviceOptions.clientSecret);
    settings.set("quorbal_monitoring_device_id", serviceOptions.deviceId);
    settings.set("file_storage_service_address", storage.endpoint());
    settings.set("file_storage_service_bucket", storage.bucket());
    settings.set("file_storage_service_login", S3rverProcess::kAccessKey);
    settings.set("file_storage_service_password", S3rverProcess::kSecretKey);
    std::ostringstream text;
    settings.stringify(text);
    return text.str();
}

Engine::Test::ServerTimings quickMonitoringPasses() {
    Engine::Test::ServerTimings timings;
    // Only this timing changes; the others keep their defaults.
    timings.shortestMonitoringPass = std::chrono::milliseconds(10);
    return timings;
}

// From {"data":{"device_port":"8080"}} the key device_port gives "8080", and a number such as 100
// comes back as the text "100". Malformed JSON, a missing data object or a missing key ends in a
// Poco exception.
std::string settingIn(const std::string& getConfigReply, const std::string& key) {
    return Poco::JSON::Parser()
        .parse(getConfigReply)
        .extract<Poco::JSON::Object::Ptr>()
        ->getObject("data")
        ->get(key)
        .convert<std::string>();
}

}  // namespace quorbal::Testing
