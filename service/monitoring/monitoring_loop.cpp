#include <filesystem>
#include <optional>

#include <boost/json/serialize.hpp>

#include "device_data_provider.h"
#include <spdlog/spdlog.h>

#include "log_holder.h"
#include "monitoring_driver.h"
#include "monitoring_text.h"
#include "recognition_records.h"
#include "s3_client_provider.h"
#include "store_access.h"
#include "session_image_path.h"
#include "strict_json.h"

namespace quorbal::Engine::Sync {
namespace {

using Utils::Models::RecognitionQueueEntry;
using Utils::Models::RecognitionValueRow;

boost::json::object recognitionPayload(const RecognitionQueueEntry& record,
                                       const std::vector<RecognitionValueRow>& values) {
    boost::json::array tops;
    for (const auto& value : values) {
        tops.push_back(boost::json::object{{"product_code", value.product_code},
                                           {"product_name", value.product_name},
                                           {"product_category", value.product_category},
                                           {"product_rate", value.product_rate}});
    }
    boost::json::object payload;
    payload["recognition_session"] = record.sid;
    payload["response_time_ms"] = record.response_time_ms;
    payload["method_of_selection"] = record.method_of_selection;
    payload["position_relevance"] = record.position_relevance;
    payload["product_code"] = record.product_code;
    payload["product_category"] = record.product_category;
    payload["product_name"] = record.product_name;
    payload["product_weight"] = record.product_weight;
    payload["top_recognition"] = std::move(tops);
    payload["recognition_image_url"] = record.image_url;
    return payload;
}

// One queue statement under the store lock, which is never held across a request.
template <typename Statement>
auto underStoreLock(Test::StoreAccess& store, Statement statement) {
    std::lock_guard<std::mutex> storeLock(store.storeMutex());
    return statement(store.session());
}

}  // namespace

void MonitoringDriver::loop() {
    auto logger = LogHolder::instance().logger();
    std::unique_lock<std::mutex> loopLock(loop_mutex_);
    while (running_) {
        pass_failed_ = false;
        try {
            bool tokenHeld = false;
            try {
                tokenHeld = refreshTokenIfNeeded();
            } catch (const std::exception& error) {
                std::lock_guard<std::mutex> taskLock(task_mutex_);
                logger->info("Auth error: {};", errorText(error));
                noteError("Auth error: " + errorText(error));
                waitInterval(loopLock);
                continue;
            }
            if (!tokenHeld) {
                logger->info("Monitoring refresh token;");
                noteError("No token");
                waitInterval(loopLock);
                continue;
            }
            if (settings_.device_id.empty()) {
                // Without a login that is the failure to report, not this.
                if (token_held_) noteError("No device id configured");
                waitInterval(loopLock);
                continue;
            }

            if (const auto provider = device_data_provider_.lock()) {
                sendAttributes(*provider);
            } else {
                logger->error("device_data_provider_ expired, reinit required to continue event loop...");
            }
            if (sendRecognition() && settings_.getting_tasks) fetchTask();
            if (!pass_failed_ && token_held_) {
                std::lock_guard<std::mutex> lock(health_mutex_);
                last_pass_ = std::chrono::system_clock::now();
            }
        } catch (const std::exception& error) {
            // Each step catches its own failures; this only keeps an unforeseen one from ending the worker.
            logger->error("loop() exception: {};", errorText(error));
            noteError("loop() exception: " + errorText(error));
        } catch (...) {
            logger->error("loop() exception: {};", "unknown failure");
            noteError("loop() exception: unknown failure");
        }
        waitInterval(loopLock);
    }
}

bool MonitoringDriver::waitInterval(std::unique_lock<std::mutex>& loopLock) {
    const std::int64_t interval = settings_.request_frequency;
    if (interval <= 0) return running_;
    using Steady = std::chrono::steady_clock;
    const Steady::time_point now = Steady::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::time_point::max() - now);
    const Steady::time_point deadline =
        interval >= room.count() ? Steady::time_point::max() : now + std::chrono::milliseconds(interval);
    loop_wake_.wait_until(loopLock, deadline, [this] { return !running_; });
    return running_;
}

void MonitoringDriver::sendAttributes(DeviceDataProvider& provider) {
    if (provider.attributes_sent) return;
    try {
        const boost::json::array list = provider.attributes();
        if (list.empty()) return;
        const REST::RawResponse reply = onLoopClient(
            [&](const REST::RestClient& client) { return client.postJson(devicePath({"/attributes"}), list); });
        if (reply.status == 200) provider.attributes_sent = true;
    } catch (const std::exception& error) {
        LogHolder::instance().logger()->error("send_attribute() exception: {};", errorText(error));
        noteError("send_attribute() exception: " + errorText(error));
    }
}

bool MonitoringDriver::sendRecognition() {
    auto logger = LogHolder::instance().logger();
    if (store_ == nullptr) return true;
    Test::StoreAccess& store = *store_;

    // A failed queue statement ends the recognition step only; the task step still runs.
    std::optional<RecognitionQueueEntry> record;
    std::vector<RecognitionValueRow> values;
    try {
        record = underStoreLock(store,
                                [](Poco::Data::Session& session) { return Test::selectOldestRecognition(session); });
        if (!record) return true;
    } catch (const std::exception& error) {
        logger->error("loop(): recognition queue exception: {};", errorText(error));
        return true;
    }

    if (settings_.image_sending && record->image_url.empty()) {
        const std::optional<std::string> safePath = sessionImagePath(settings_.prediction_data_folder, record->sid);
        const std::string localPath =
            safePath ? *safePath
                     : (std::filesystem::path(settings_.prediction_data_folder) / (record->sid + ".jpg")).string();
        std::error_code error;
        if (!safePath || !std::filesystem::exists(*safePath, error) || error) {
            logger->warn("Local image not found: {};", localPath);
        } else if (const auto storage = s3_client_provider_.lock()) {
            const std::string key =
                "QuorbalMonitoring/RecognitionModules/" + settings_.device_id + "/Images/" + record->sid + ".jpg";
            std::string url;
            if (storage->uploadFile(localPath, key, url)) {
                record->image_url = url;
                logger->info("Uploaded image через S3ClientProvider, URL: {};", url);
                // The local picture is gone now: a failed store still posts the URL held here.
                try {
                    underStoreLock(store, [&](Poco::Data::Session& session) {
                        Test::updateRecognitionImageUrl(session, url, record->id);
                    });
                } catch (const std::exception& storeError) {
                    logger->error("loop(): recognition queue exception: {};", errorText(storeError));
                }
            } else {
                logger->warn("Failed to load to S3 (after {} attempts), path: {};", S3ClientProvider::kUploadAttempts,
                             localPath);
            }
        } else {
            logger->warn("Dependency object for send S3 destroyed;");
        }
    }

    try {
        const std::int64_t id = record->id;
        values = underStoreLock(
            store, [id](Poco::Data::Session& session) { return Test::selectRecognitionValues(session, id); });
    } catch (const std::exception& error) {
        logger->error("loop(): recognition queue exception: {};", errorText(error));
        return true;
    }

    bool sent = false;
    try {
        const boost::json::value payload = recognitionPayload(*record, values);
        logger->info("Recognition payload JSON: {}", boost::json::serialize(payload));
        const REST::RawResponse reply = onLoopClient(
            [&](const REST::RestClient& client) { return client.postJson(devicePath({"/recognition"}), payload); });
        logger->info("loop(): sended recognition;");
        sent = reply.status == 200;
        if (!sent) {
            logger->error("Recognition POST failed: {};", reply.reason);
            noteError("Recognition POST failed: " + std::to_string(reply.status) + " " + reply.reason);
        }
    } catch (const std::exception& error) {
        std::lock_guard<std::mutex> taskLock(task_mutex_);
        logger->error("Recognition POST failed: {};", errorText(error));
        noteError("Recognition POST failed: " + errorText(error));
    }
    if (!sent) return false;

    try {
        underStoreLock(store, [&](Poco::Data::Session& session) { Test::deleteRecognition(session, record->id); });
    } catch (const std::exception& error) {
        logger->error("loop(): recognition queue exception: {};", errorText(error));
        return true;
    }
    logger->info("loop(): deleted recognition from queue with id: {};", record->id);
    return true;
}

void MonitoringDriver::fetchTask() {
    auto logger = LogHolder::instance().logger();
    try {
        const REST::RawResponse reply =
            onLoopClient([&](const REST::RestClient& client) { return client.get(devicePath({"/task"})); });
        if (reply.status == 204) {
            logger->info("No tasks available;");
            return;
        }
        if (reply.status != 200 || reply.body == "null")
            throw std::runtime_error("HTTP error status: " + std::to_string(reply.status));
        namespace Json = Driver::StrictJson;
        const boost::json::object object = Json::parseObject(reply.body);
        Utils::Models::Task task;
        task.id = Json::readText(object, "id");
        task.type = Json::readText(object, "type");
        task.data = Json::readObject(object, "data");
        logger->info("Received task: id={} type={};", task.id, task.type);
        dispatchTask(task);
    } catch (const std::exception&) {
        // The service hands the task out again if it still wants it run.
        std::lock_guard<std::mutex> taskLock(task_mutex_);
    }
}

}  // namespace quorbal::Engine::Sync
