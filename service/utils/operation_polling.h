#pragma once

#include <functional>
#include <string>
#include <utility>

#include "camera_models.h"

namespace quorbal::Utils::Errors {

// How a followed operation ended, with the last message and status read.
struct PollResult {
    bool ok = false;
    std::string msg;
    int status = 0;
};

struct ExportPollResult {
    bool ok = false;
    std::string msg;
    std::string filename;
    int status = 0;
};

using IsFailure = std::function<bool(int status)>;
using StatusText = std::function<std::string(int status)>;

// Asks statusFn until the status reaches completedValue (ok), a failure value, a lost camera
// (-6103) or maxAttempts asks (a negative maxAttempts never gives up), pausing intervalMs between.
ExportPollResult pollOperationStatus(
    const std::function<std::pair<int, Models::ExportTemplateStatusRes>()>& statusFn, int completedValue,
    const IsFailure& isFailure, const StatusText& toText, const std::string& operationName, int maxAttempts,
    int intervalMs);
PollResult pollOperationStatus(const std::function<std::pair<int, Models::ImportTemplateStatusRes>()>& statusFn,
                               int completedValue, const IsFailure& isFailure, const StatusText& toText,
                               const std::string& operationName, int maxAttempts, int intervalMs);
PollResult pollOperationStatus(const std::function<std::pair<int, Models::OfflineUpgradeStatusRes>()>& statusFn,
                               int completedValue, const IsFailure& isFailure, const StatusText& toText,
                               const std::string& operationName, int maxAttempts, int intervalMs);

}  // namespace quorbal::Utils::Errors
