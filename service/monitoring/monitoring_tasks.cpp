/*
 * Runs tasks by their type name and tells the service how each one ended. initTaskHandlers fills
 * the handler table and has to come before the first dispatchTask, which rejects a type it can't
 * find. dispatchTask lets the handler work on the task in place, then confirms it, rejects it or
 * reports an error through the three senders at the end. task_mutex_ guards the table and stays
 * locked while a handler runs, so dispatched tasks run one at a time. A sender that gets a status
 * other than 200 logs it and returns normally.
 */
#include <boost/json/serialize.hpp>
#include <boost/stacktrace.hpp>
#include <boost/system/system_error.hpp>

#include <spdlog/spdlog.h>

#include "log_holder.h"
#include "log_text.h"
#include "monitoring_driver.h"
#include "task_handler_interface.h"

namespace quorbal::Engine::Sync {
namespace {

// Upper bound on the frames written to the log when a handler fails with a plain std::exception.
constexpr std::size_t kMaxStackFrames = 128;

using Utils::logText;

}  // namespace

// The stored handlers capture this, so no copy of them may outlive the driver. The provider is
// held weakly: a handler locks it for the length of one call and doesn't keep it alive between
// tasks.
void MonitoringDriver::initTaskHandlers() {
    // Each entry looks the provider up at call time: it may be released before this driver.
    using Handler = void (ITaskHandlerProvider::*)(Utils::Models::Task&);
    // Builds a handler that logs callLine and then calls the given provider method. Only the
    // pointer callLine is kept, so it must point to text that lives as long as the handler, as the
    // string literals below do.
    const auto entry = [this](const char* callLine, Handler handler) {
        return [this, callLine, handler](Utils::Models::Task& task) {
            const auto provider = task_handler_provider_.lock();
            if (!provider) {
                LogHolder::instance().logger()->error("task_handler_provider_ expired, can't execute handler");
                return;
            }
            LogHolder::instance().logger()->info(callLine);
            ((*provider).*handler)(task);
        };
    };
    // Registered without entry: this type logs no call line, and an expired provider is passed
    // over silently.
    registerTaskHandler("download_log_file", [this](Utils::Models::Task& task) {
        if (const auto provider = task_handler_provider_.lock()) provider->handleDownloadLogFile(task);
    });
    registerTaskHandler("download_config_file", entry("-->Calling handler for download_config_file",
                                                      &ITaskHandlerProvider::handleDownloadConfigFile));
    registerTaskHandler("upload_config_file", entry("-->Calling handler for upload_config_file",
                                                    &ITaskHandlerProvider::handleUploadConfigFile));
    registerTaskHandler("upload_update_file", entry("-->Calling handler for upload_update_file",
                                                    &ITaskHandlerProvider::handleUploadUpdateFile));
    registerTaskHandler("download_recognition_backup_file",
                        entry("-->Calling handler for download_recognition_backup_file",
                              &ITaskHandlerProvider::handleDownloadRecognitionBackupFile));
    registerTaskHandler("upload_recognition_backup_file",
                        entry("-->Calling handler for upload_recognition_backup_file",
                              &ITaskHandlerProvider::handleUploadRecognitionBackupFile));
    // The type exec_command goes to handleHardware; the other methods are named after their task
    // type.
    registerTaskHandler("exec_command",
                        entry("-->Calling handler for exec_command", &ITaskHandlerProvider::handleHardware));
}

// Registering a type again replaces its earlier handler. The call waits while a task is running,
// and a handler must not call it on its own thread: dispatchTask already holds the mutex, which
// isn't recursive.
void MonitoringDriver::registerTaskHandler(const std::string& type, TaskHandler handler) {
    std::lock_guard<std::mutex> taskLock(task_mutex_);
    task_handlers_[type] = std::move(handler);
}

// What the handler leaves in task.result is what gets sent, either as the confirmation or as the
// value of an error report. The catch blocks cover the handler and confirmTask only: an exception
// from a sender called in the unknown-type branch or inside a catch block leaves this method.
void MonitoringDriver::dispatchTask(Utils::Models::Task& task) {
    auto logger = LogHolder::instance().logger();
    std::lock_guard<std::mutex> taskLock(task_mutex_);
    const auto found = task_handlers_.find(task.type);
    if (found == task_handlers_.end()) {
        rejectTask(task, "Неизвестная задача: " + task.type);
        return;
    }
    // Serializes the result as it stands when called, so whatever the handler stored before it
    // threw still reaches the log and the error report.
    const auto resultText = [&] {
        const std::string text = boost::json::serialize(task.result);
        logger->warn("serialized json error:{};", text);
        return text;
    };
    // confirmTask sits inside the try, so an exception thrown while confirming is reported as a
    // task error too, although the handler itself had finished.
    try {
        found->second(task);
        confirmTask(task);
    } catch (const Utils::Errors::HardwareException& error) {
        logger->error("Task={} with id={} failed with driver error: {}, description: {}", logText(task.type),
                      logText(task.id), logText(error.code()), logText(error.what()));
        // Taken before the branch, so the result is logged even when the task is then rejected and
        // the value isn't sent.
        const std::string value = resultText();
        // This one code means that the command isn't known, which is answered as a rejection;
        // other driver errors are reported with their own code as the error name.
        if (error.code() == "UNKNOWN_HARDWARE_COMMAND") {
            rejectTask(task, "Неизвестная команда: " + task.type);
        } else {
            reportTaskError(task, error.what(), error.code(), value);
        }
    } catch (const boost::system::system_error& error) {
        logger->error("Task={} with id={} failed with boost exception: {};", logText(task.type), logText(task.id),
                      logText(error.what()));
        reportTaskError(task, error.what(), "Системная ошибка", resultText());
    } catch (const std::exception& error) {
        // Has to stay the last catch: boost::system::system_error derives from std::exception and
        // would otherwise end up here, under the wrong error name.
        const std::string trace = boost::stacktrace::to_string(boost::stacktrace::stacktrace(0, kMaxStackFrames));
        // The trace is ours and keeps its line ends; the rest may come from the task or its peers.
        logger->error("Task={} with id={} failed with std exception: {}, trace: {};", logText(task.type),
                      logText(task.id), logText(error.what()), trace);
        reportTaskError(task, error.what(), "Обработанное исключение", resultText());
    }
}

void MonitoringDriver::confirmTask(const Utils::Models::Task& task) {
    const REST::RawResponse reply = paced(false, [&](const REST::RestClient& client) {
        return client.postJson(devicePath({"/tasks", task.id, "confirm"}), task.result);
    });
    // Only 200 counts as accepted; a 204, for example, is logged as a failure.
    if (reply.status != 200)
        LogHolder::instance().logger()->error("Failed to confirm task {}: {}", logText(task.id), logText(reply.reason));
}

void MonitoringDriver::rejectTask(const Utils::Models::Task& task, const std::string& reason) {
    const boost::json::object body{{"description", reason}};
    const REST::RawResponse reply = paced(false, [&](const REST::RestClient& client) {
        return client.postJson(devicePath({"/tasks", task.id, "reject"}), body);
    });
    if (reply.status != 200) {
        LogHolder::instance().logger()->error("Failed to reject task {}: {} and task reject reason: {}",
                                              logText(task.id), logText(reply.reason), logText(reason));
    }
}

void MonitoringDriver::reportTaskError(const Utils::Models::Task& task, const std::string& description,
                                       const std::string& errorName, const std::string& value) {
    boost::json::object body{{"error", errorName}, {"description", description}};
    // "{}" is how an empty object serializes, so an empty result is left out of the body. A filled
    // one is sent as a string of JSON text, not as a nested object.
    if (value != "{}") body["value"] = value;
    const REST::RawResponse reply = paced(false, [&](const REST::RestClient& client) {
        return client.postJson(devicePath({"/tasks", task.id, "error"}), body);
    });
    if (reply.status != 200) {
        LogHolder::instance().logger()->error("Failed to report error task {}: {} and task error message: {}",
                                              logText(task.id), logText(reply.reason), logText(description));
    }
}

}  // namespace quorbal::Engine::Sync
