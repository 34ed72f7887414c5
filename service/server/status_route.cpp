#include "status_route.h"

#include <ctime>
#include <filesystem>
#include <mutex>

#include <Poco/Net/HTTPServerResponse.h>

#include "build_constants.h"
#include "config_readers.h"
#include "data_folders.h"
#include "local_reply.h"
#include "monitoring_driver.h"
#include "server.h"

namespace quorbal::Engine::Test {
namespace {

// An empty optional becomes an empty Var, which is written as JSON null; a present zero stays 0,
// so "no age" and "age 0" remain distinct.
template <typename Value>
Poco::Dynamic::Var nullable(const std::optional<Value>& value) {
    return value ? Poco::Dynamic::Var(*value) : Poco::Dynamic::Var();
}

Poco::JSON::Object::Ptr object() {
    return new Poco::JSON::Object();
}

}  // namespace

// UTC in ISO 8601, or null.
Poco::Dynamic::Var utcText(const std::optional<std::chrono::system_clock::time_point>& time) {
    if (!time) return {};
    // The text carries whole seconds, so any fraction is lost here. gmtime_r fills the local
    // struct, where gmtime would share one static buffer between concurrent requests.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(*time);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text);
}

PictureSummary summarisePictures(const std::string& folder) {
    PictureSummary summary;
    std::error_code error;
    // The error_code overloads keep file system failures from throwing: a folder that cannot be
    // opened skips the loop, and a failed step ends it with the count so far. A successful
    // increment clears an error left by a skipped entry. Subfolders are not entered, and the
    // extension match is case-sensitive, so "a.JPG" is not counted.
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        if (!entry->is_regular_file(error) || entry->path().extension() != ".jpg") continue;
        // A file may vanish between listing and sizing; the failed call returns the largest
        // unsigned value, which must not reach the total.
        const auto size = entry->file_size(error);
        if (error) continue;
        ++summary.count;
        summary.bytes += size;
    }
    return summary;
}

Poco::JSON::Object::Ptr statusData(const StatusSnapshot& snapshot) {
    auto camera = object();
    camera->set("address", snapshot.cameraHost);
    camera->set("port", snapshot.cameraPort);
    camera->set("reachable", snapshot.camera.reachable);
    camera->set("code", snapshot.camera.code);

    auto monitoring = object();
    monitoring->set("connected", snapshot.monitoring.connected);
    monitoring->set("lastPassAt", utcText(snapshot.monitoring.lastPass));
    monitoring->set("lastError", snapshot.monitoring.lastError.empty() ? Poco::Dynamic::Var()
                                                                       : Poco::Dynamic::Var(snapshot.monitoring.lastError));
    monitoring->set("lastErrorAt", utcText(snapshot.monitoring.lastErrorAt));
    Poco::Dynamic::Var hold;
    if (snapshot.monitoring.hold) {
        auto held = object();
        using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
        const std::chrono::system_clock::time_point until(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(Ticks(snapshot.monitoring.hold->untilTicks)));
        held->set("until", utcText(until));
        held->set("reason", snapshot.monitoring.hold->reason);
        hold = held;
    }
    monitoring->set("hold", hold);
    monitoring->set("consecutiveFailures", snapshot.monitoring.consecutiveFailures);

    auto queue = object();
    queue->set("depth", snapshot.queue.depth);
    queue->set("oldestAgeSeconds", nullable(snapshot.queue.oldestAgeSeconds));

    auto pictures = object();
    pictures->set("waiting", snapshot.pictures.count);
    pictures->set("totalBytes", snapshot.pictures.bytes);

    auto dropped = object();
    dropped->set("recognitions", snapshot.dropped.recognitions);
    dropped->set("pictures", snapshot.dropped.pictures);

    auto rejected = object();
    rejected->set("count", snapshot.rejected.count);
    rejected->set("lastStatus", nullable(snapshot.rejected.lastStatus));
    rejected->set("lastReason", snapshot.rejected.lastStatus ? Poco::Dynamic::Var(snapshot.rejected.lastReason)
                                                             : Poco::Dynamic::Var());
    rejected->set("lastRejectedAt", snapshot.rejected.lastStatus ? Poco::Dynamic::Var(snapshot.rejected.lastRejectedAt)
                                                                 : Poco::Dynamic::Var());

    auto disk = object();
    disk->set("freeBytes", nullable(snapshot.freeBytes));

    auto database = object();
    database->set("recovered", nullable(snapshot.store.recovered));
    database->set("recording", nullable(snapshot.store.recording));
    database->set("unrecordedPredictions", snapshot.store.unrecordedPredictions);

    auto data = object();
    data->set("version", snapshot.version);
    data->set("uptimeSeconds", snapshot.uptimeSeconds);
    data->set("camera", camera);
    data->set("monitoring", monitoring);
    data->set("queue", queue);
    data->set("pictures", pictures);
    data->set("dropped", dropped);
    data->set("rejected", rejected);
    data->set("disk", disk);
    data->set("database", database);
    data->set("cameraLink", cameraLinkData(snapshot.cameraLink));
    return data;
}

void Server::agentStatus(Poco::Net::HTTPServerResponse& response) {
    StatusSnapshot snapshot;
    snapshot.version = APP_VERSION;
    snapshot.uptimeSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
    {
        std::lock_guard<std::mutex> lock(components_mutex_);
        snapshot.cameraHost = camera_host_;
        snapshot.cameraPort = camera_port_;
    }
    snapshot.cameraLink = cameraLinkFigures();
    snapshot.camera = cameraReachability(snapshot.cameraLink, [&] {
        return camera_probe_.check(snapshot.cameraHost, snapshot.cameraPort);
    });

    if (const auto worker = monitoringDriver()) snapshot.monitoring = worker->health();
    snapshot.store = storeStatus();

    std::string imagesFolder;
    readers_.read([&snapshot](Poco::Data::Session& session) {
        snapshot.queue = selectQueueSummary(session);
        snapshot.rejected = selectRejectedSummary(session);
    });
    {
        std::lock_guard<std::mutex> lock(store_mutex_);
        const auto found = config_.find(kImagesFolderKey);
        if (found != config_.end() && found->second.isString()) imagesFolder = found->second.toString();
    }
    snapshot.pictures = picture_summary_.get(imagesFolder, [&] { return summarisePictures(imagesFolder); });
    snapshot.dropped = storage_counters_.totals();

    std::error_code error;
    const auto space = std::filesystem::space(getAppDataFolder(), error);
    if (!error) snapshot.freeBytes = space.available;

    sendData(response, 0, statusData(snapshot));
}

}  // namespace quorbal::Engine::Test

namespace quorbal::Engine::Test {

StoreStatus Server::storeStatus() {
    StoreStatus status;
    status.recovered = store_.recovered;
    if (store_.recordingOff) {
        status.recording = "recording off: " + *store_.recordingOff;
    } else if (const auto failing = group_commit_.health().failing()) {
        status.recording = "recording failing: " + *failing;
    }
    status.unrecordedPredictions = group_commit_.health().lostPredictions();
    return status;
}

}  // namespace quorbal::Engine::Test
