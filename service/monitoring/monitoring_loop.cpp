#include <spdlog/spdlog.h>

#include "device_data_provider.h"
#include "log_holder.h"
#include "log_text.h"
#include "monitoring_driver.h"
#include "monitoring_text.h"
#include "strict_json.h"

namespace quorbal::Engine::Sync {

void MonitoringDriver::loop() {
    auto logger = LogHolder::instance().logger();
    std::unique_lock<std::mutex> loopLock(loop_mutex_);
    while (running_) {
        pass_failed_ = false;
        try {
            // Whether or not the service can be reached: the station must not fill its disk meanwhile.
            enforceStorageLimits();
            bool tokenHeld = false;
            try {
                tokenHeld = refreshTokenIfNeeded();
            } catch (const std::exception& error) {
                {
                    // The loop lock is taken before the task lock: the wait below must not run under it.
                    std::lock_guard<std::mutex> taskLock(task_mutex_);
                    logger->info("Auth error: {};", errorText(error));
                    noteError("Auth error: " + errorText(error));
                }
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

            if (const auto provider = deviceDataProvider()) {
                sendAttributes(*provider);
            } else {
                logger->error("device_data_provider_ expired, reinit required to continue event loop...");
            }
            if (sendRecognitions() && settings_.getting_tasks) fetchTask();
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
        logger->info("Received task: id={} type={};", Utils::logText(task.id), Utils::logText(task.type));
        dispatchTask(task);
    } catch (const std::exception&) {
        // The service hands the task out again if it still wants it run.
        std::lock_guard<std::mutex> taskLock(task_mutex_);
    }
}

}  // namespace quorbal::Engine::Sync
