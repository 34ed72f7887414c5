/*
 * Follows a long-running camera operation by calling a status function again and again on the
 * caller's thread, which stays blocked until the operation ends or the attempts run out. Each
 * public overload wraps its own reply type in a lambda that yields a common Reading, and one loop,
 * poll, takes all the decisions. Import and upgrade pass through pollPlain, which drops the file
 * name that only an export has.
 */
#include "operation_polling.h"

#include <chrono>
#include <thread>

#include <spdlog/spdlog.h>

#include "log_holder.h"

namespace quorbal::Utils::Errors {
namespace {

// Must stay equal to CameraError::CameraLost; it is a plain int because the status functions
// return their code as one.
constexpr int kCameraLost = -6103;

// One status reply, whatever the operation.
struct Reading {
    int code = 0;
    std::string msg;
    std::string filename;
    int status = 0;
};

// The condition is tested after the read, so even a maxAttempts of 0 asks once. With 3, the log
// shows attempts #0, #1 and #2, and then the loop gives up.
ExportPollResult poll(const std::function<Reading()>& read, int completedValue, const IsFailure& isFailure,
                      const StatusText& toText, const std::string& operationName, int maxAttempts, int intervalMs) {
    const auto logger = LogHolder::instance().logger();
    ExportPollResult result;
    int attempt = 0;
    do {
        logger->info("Checking {} status (attempt #{})...", operationName, attempt);
        const Reading reading = read();
        // Tested before the reading is copied, so the result keeps the message and status of the
        // previous reply, or the defaults if this was the first.
        if (reading.code == kCameraLost) {
            logger->error("{} failed: camera lost", operationName);
            return result;
        }
        // Any other failing code leaves an empty model: status 0 and no message, still running.
        result.msg = reading.msg;
        result.filename = reading.filename;
        result.status = reading.status;
        // Completion is tested before isFailure, so a value that both would accept counts as
        // success.
        if (reading.status == completedValue) {
            logger->info("{} completed successfully", operationName);
            result.ok = true;
            return result;
        }
        if (isFailure(reading.status)) {
            logger->error("{} failed with status {}: {}", operationName, reading.status, toText(reading.status));
            return result;
        }
        // The pause also follows the last unsuccessful read: 3 attempts at 1000 ms take at least 3
        // seconds before giving up. Zero or a negative interval polls without a pause.
        if (intervalMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
        ++attempt;
    } while (maxAttempts < 0 || attempt < maxAttempts);
    // Here ok is false while status still holds a running value, which lets a caller tell running
    // out of attempts from a reported failure.
    logger->error("{} status check exceeded max attempts ({})", operationName, maxAttempts);
    return result;
}

// Works for any reply model that has msg and status members.
template <class StatusRes>
PollResult pollPlain(const std::function<std::pair<int, StatusRes>()>& statusFn, int completedValue,
                     const IsFailure& isFailure, const StatusText& toText, const std::string& operationName,
                     int maxAttempts, int intervalMs) {
    // Capturing by reference is enough, as poll finishes with the lambda before this function
    // returns.
    const auto read = [&statusFn] {
        const auto [code, model] = statusFn();
        return Reading{code, model.msg, {}, model.status};
    };
    const ExportPollResult full = poll(read, completedValue, isFailure, toText, operationName, maxAttempts, intervalMs);
    return PollResult{full.ok, full.msg, full.status};
}

}  // namespace

ExportPollResult pollOperationStatus(
    const std::function<std::pair<int, Models::ExportTemplateStatusRes>()>& statusFn, int completedValue,
    const IsFailure& isFailure, const StatusText& toText, const std::string& operationName, int maxAttempts,
    int intervalMs) {
    const auto read = [&statusFn] {
        const auto [code, model] = statusFn();
        return Reading{code, model.msg, model.filename, model.status};
    };
    return poll(read, completedValue, isFailure, toText, operationName, maxAttempts, intervalMs);
}

PollResult pollOperationStatus(const std::function<std::pair<int, Models::ImportTemplateStatusRes>()>& statusFn,
                               int completedValue, const IsFailure& isFailure, const StatusText& toText,
                               const std::string& operationName, int maxAttempts, int intervalMs) {
    return pollPlain(statusFn, completedValue, isFailure, toText, operationName, maxAttempts, intervalMs);
}

PollResult pollOperationStatus(const std::function<std::pair<int, Models::OfflineUpgradeStatusRes>()>& statusFn,
                               int completedValue, const IsFailure& isFailure, const StatusText& toText,
                               const std::string& operationName, int maxAttempts, int intervalMs) {
    return pollPlain(statusFn, completedValue, isFailure, toText, operationName, maxAttempts, intervalMs);
}

}  // namespace quorbal::Utils::Errors
