#pragma once

#include <string>

// States of the camera's long-running operations, as their status commands report them.
namespace quorbal::Utils::Errors {

enum class ExportStatus : int { NoTask = 0, InProgress = 1, Completed = 3, FailToGenerate = 6 };

enum class ImportStatus : int {
    NoTask = 0,
    Importing = 2,
    Verifying = 3,
    Completed = 4,
    FailToImport = 5,
    FailToVerify = 7,
};

enum class UpgradeStatus : int {
    NoTask = 0,
    Transferring = 1,
    Upgrading = 2,
    Verifying = 3,
    Completed = 4,
    FailToUpgrade = 5,
    FailToTransfer = 6,
    FailToVerify = 7,
};

// "unknown" for a value without a text of its own.
std::string exportStatusText(int status);
std::string importStatusText(int status);
std::string upgradeStatusText(int status);

// Whether the status ends the operation as failed; other values that are not completed mean running.
bool isExportFailure(int status);
bool isImportFailure(int status);
bool isUpgradeFailure(int status);

}  // namespace quorbal::Utils::Errors
