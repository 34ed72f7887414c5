/*
 * Gives the texts and failure tests for the raw status numbers of exports, imports and upgrades.
 * Each operation has its own numbering, so the functions must not be mixed: 3 means completed for
 * an export but verifying for an import or upgrade. The signatures fit the StatusText and
 * IsFailure callbacks of pollOperationStatus.
 */
#include "operation_status.h"

namespace quorbal::Utils::Errors {

std::string exportStatusText(int status) {
    switch (status) {
        case 0: return "no export task";
        case 1: return "in progress";
        case 3: return "completed";
        case 6: return "fail to generate";
        default: return "unknown";
    }
}

// Import has no states 1 and 6; both read as "unknown" and, not being failures, count as still
// running.
std::string importStatusText(int status) {
    switch (status) {
        case 0: return "no import task";
        case 2: return "importing";
        case 3: return "verifying package integrity";
        case 4: return "completed";
        case 5: return "fail to import";
        case 7: return "fail to verify";
        default: return "unknown";
    }
}

std::string upgradeStatusText(int status) {
    switch (status) {
        case 0: return "no upgrade task";
        case 1: return "transferring";
        case 2: return "upgrading";
        case 3: return "verifying";
        case 4: return "completed";
        case 5: return "fail to upgrade";
        case 6: return "fail to transfer";
        case 7: return "fail to verify";
        default: return "unknown";
    }
}

bool isExportFailure(int status) {
    // 4 has no text of its own but still ends an export as failed.
    return status == 4 || status == static_cast<int>(ExportStatus::FailToGenerate);
}

bool isImportFailure(int status) {
    return status == static_cast<int>(ImportStatus::FailToImport) ||
           status == static_cast<int>(ImportStatus::FailToVerify);
}

// Status 6 fails an upgrade but not an import. Status 0, no task, is no failure here either, so a
// poller keeps waiting on it.
bool isUpgradeFailure(int status) {
    return status == static_cast<int>(UpgradeStatus::FailToUpgrade) ||
           status == static_cast<int>(UpgradeStatus::FailToTransfer) ||
           status == static_cast<int>(UpgradeStatus::FailToVerify);
}

}  // namespace quorbal::Utils::Errors
