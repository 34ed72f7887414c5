#include <spdlog/spdlog.h>

#include "device_data_provider.h"
#include "log_holder.h"
#include "log_text.h"
#include "monitoring_driver.h"
#include "monitoring_text.h"
#include "strict_json.h"

namespace quorbal::Engine::Sync {

void MonitoringDriver::loop() {
    std::unique_lock<std::mutex> loopLock(loop_mutex_);
    // Stations that start together (a shop's power comes back) spread their first passes.
    if (!waitInterval(loopLock)) return;
    while (running_) {
        runPass();
        pace_->endPass();
        waitInterval(loopLock);
    }
}

void MonitoringDriver::runPass() {
    auto logger = LogHolder::instance().logger();
    pass_failed_ = false;
    try {
        // Whether or not the service can be reached: the station must not fill its disk meanwhile.
        enforceStorageLimits();
        // The service asked for a pause: not one call until it ends.
        if (held()) return;
        if (credentials_withheld_) {
            // Without a login nothing of the station goes to that host.
            authenticate();
            return;
        }
        bool tokenHeld = false;
        try {
            tokenHeld = refreshTokenIfNeeded();
        } catch (const std::exception& error) {
            // The loop lock is taken before the task lock: the wait after the pass must not run under it.
            std::lock_guard<std::mutex> taskLock(task_mutex_);
            logger->info("Auth error: {};", errorText(error));
            noteError("Auth error: " + errorText(error));
            return;
        }
        if (!tokenHeld) {
            logger->info("Monitoring refresh token;");
            noteError("No token");
            return;
        }
        if (settings_.device_id.empty()) {
            // Without a login that is the failure to report, not this.
            if (token_held_) noteError("No device id configured");
            return;
        }
        if (held()) return;

        if (const auto provider = deviceDataProvider()) {
            sendAttributes(*provider);
        } else {
            logger->error("device_data_provider_ expired, reinit required to continue event loop...");
        }
        if (held()) return;
        if (sendRecognitions() && settings_.getting_tasks && !held()) fetchTask();
        if (!pass_failed_ && token_held_ && !held()) {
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
}

bool MonitoringDriver::waitInterval(std::unique_lock<std::mutex>& loopLock) {
    const std::int64_t wait = pace_->nextWaitMs(settings_.request_frequency);
    if (wait <= 0) return running_;
    using Steady = std::chrono::steady_clock;
    const Steady::time_point now = Steady::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::time_point::max() - now);
    const Steady::time_point deadline =
        wait >= room.count() ? Steady::time_point::max() : now + std::chrono::milliseconds(wait);
    loop_wake_.wait_until(loopLock, deadline, [this] { return !running_; });
    return running_;
}

void MonitoringDriver::sendAttributes(DeviceDataProvider& provider) {
    if (provider.attributes_sent) return;
    try {
        const boost::json::array list = provider.attributes();
        if (list.empty()) return;
        const REST::RawResponse reply = paced(false,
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
            paced(false, [&](const REST::RestClient& client) { return client.get(devicePath({"/task"})); });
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
