/*
 * Implements the long-running commands (export, import and upgrade) with their status queries,
 * plus reset and reboot. A start command works out the outcome at once, writes it down as a list
 * of steps and stores the prepared result in the CameraState. The status commands only look up the
 * step for the current time. The result itself takes effect later, in
 * CameraState::settleOperations(), which recognises success by the final status.
 */
#include "camera_codes.h"
#include "camera_commands.h"
#include "json_body.h"
#include "multipart_body.h"
#include "sim_packages.h"

namespace quorbal::CameraSim {
namespace {

// settleOperations() compares with the same value before it stores the export file, so the two
// must agree.
constexpr int kExportCompleted = 3;

// The uploaded package for an operation, or the reply that refuses the upload.
std::optional<std::string> uploadedFile(const CommandRequest& request, const CameraOperation& operation,
                                        SimReply& refusal) {
    // The file is looked at before the running operation, so an upload without one is reported as
    // such even while the camera is busy. A MultipartError passes through to the caller.
    const auto file = fileFromMultipart(request.contentType, request.body);
    if (!file || file->empty()) {
        refusal = envelopeReply(kFileDoesNotExist);
        return std::nullopt;
    }
    if (operation.running(request.now)) {
        refusal = envelopeReply(kUnknownMistake);
        return std::nullopt;
    }
    return file;
}

SimReply exportTemplate(CameraState& state, const CommandRequest& request) {
    const auto ids = JsonBody(request.body).textList("ids");
    // Has to come before exportFileName and exportPackage are overwritten, because the running
    // export still needs them when it completes.
    if (state.exportOperation.running(request.now)) return envelopeReply(kUnknownMistake);
    TemplateSet selected;
    for (const auto& id : ids) {
        const auto item = state.templates.find(id);
        // One unknown id refuses the whole export, and nothing in the state has changed yet.
        if (item == state.templates.end()) return envelopeReply(kParameterError);
        selected.insert(*item);
    }
    // An empty list of ids means all templates.
    if (ids.empty()) selected = state.templates;

    // The number at the end keeps names apart when a second export follows a stored one within the
    // same second. With two files stored it is 3.
    state.exportFileName = "templates_" + state.serial + "_" + state.cameraTime("%Y%m%d%H%M%S") + "_" +
                           std::to_string(state.files.size() + 1) + ".evo";
    state.exportPackage = makeTemplatePackage(state.serial, selected);
    // Repeating a step makes that status last longer. With stepMs 100 the status is 1 until 200 ms
    // and final from then on. The final 6 of an empty export is not the completed status, so no
    // file is stored.
    std::vector<CameraOperation::Step> steps = {{1, "exporting"}, {1, "exporting"}};
    if (selected.empty()) {
        steps.push_back({6, "no templates to export"});
    } else {
        steps.push_back({kExportCompleted, "export completed"});
    }
    state.exportOperation.start(steps, state.stepMs, request.now);
    return envelopeReply(kOk);
}

SimReply exportTemplateStatus(CameraState& state, const CommandRequest& request) {
    const auto step = state.exportOperation.current(request.now);
    Poco::JSON::Object reply;
    reply.set("msg", step.msg);
    // The name stays empty until the export has completed, so a client cannot ask for the file too
    // early.
    reply.set("filename", step.status == kExportCompleted ? state.exportFileName : std::string());
    reply.set("status", step.status);
    return flatReply(reply);
}

SimReply importTemplate(CameraState& state, const CommandRequest& request) {
    SimReply refusal;
    const auto file = uploadedFile(request, state.importOperation, refusal);
    if (!file) return refusal;

    const auto package = readTemplatePackage(*file);
    // A good package goes through 3, 2, 2 and 4, so with stepMs 100 the import completes after 300
    // ms. A bad one is still accepted with kOk, and the failure shows up only in the status.
    std::vector<CameraOperation::Step> steps = {{3, "verifying package"}};
    if (!package.verified) {
        steps.push_back({7, "package verification failed"});
    } else if (!package.readable) {
        steps.push_back({2, "importing"});
        steps.push_back({5, "templates in the package cannot be read"});
    } else {
        size_t count = 0;
        for (const auto& entry : package.items) count += entry.second.size();
        steps.push_back({2, "importing"});
        steps.push_back({2, "importing"});
        steps.push_back({4, "import completed: " + std::to_string(count) + " templates"});
    }
    // Set for failed packages too, but the templates are merged only when the final status is 4.
    state.importPackage = package.items;
    state.importOperation.start(steps, state.stepMs, request.now);
    return envelopeReply(kOk);
}

SimReply offlineUpgrade(CameraState& state, const CommandRequest& request) {
    SimReply refusal;
    const auto file = uploadedFile(request, state.upgradeOperation, refusal);
    if (!file) return refusal;

    const auto package = readFirmwarePackage(*file);
    // A package for this board with the installed version is refused at once, without starting an
    // operation. An unverified package does not get this answer; it runs through the steps and
    // ends with 7.
    if (package.verified && package.board == state.board && package.version == state.firmware) {
        return envelopeReply(kAlreadyLatest);
    }
    std::vector<CameraOperation::Step> steps = {{1, "transferring"}, {3, "verifying"}};
    if (!package.verified) {
        steps.push_back({7, "firmware package verification failed"});
    } else if (package.board != state.board) {
        steps.push_back({5, "firmware is built for board " + package.board});
    } else {
        steps.push_back({2, "upgrading"});
        steps.push_back({2, "upgrading"});
        steps.push_back({4, "upgrade completed: firmware " + package.version});
    }
    // Becomes the camera's firmware only if the steps end with 4.
    state.upgradeVersion = package.version;
    state.upgradeOperation.start(steps, state.stepMs, request.now);
    return envelopeReply(kOk);
}

// Status of an import or an upgrade: "msg" and "status" beside the code.
CommandHandler operationStatus(CameraOperation CameraState::*operation) {
    // The handler keeps just the pointer to the member and applies it to the state passed with
    // each call, so the same code serves both operations.
    return [operation](CameraState& state, const CommandRequest& request) {
        const auto step = (state.*operation).current(request.now);
        Poco::JSON::Object reply;
        reply.set("msg", step.msg);
        reply.set("status", step.status);
        return flatReply(reply);
    };
}

SimReply resetDevice(CameraState& state, const CommandRequest& request) {
    if (state.upgradeOperation.running(request.now)) return envelopeReply(kRejectWhileUpdating);
    // Settings and synchronization data go back to their initial values. Templates, exported
    // files, the clock and the firmware version are kept.
    state.settings = CameraSettings{};
    state.syncCount = 0;
    state.syncMessage = "never synchronized";
    state.syncTime.clear();
    return envelopeReply(kOk);
}

// Leaves the state untouched; only a running upgrade changes the answer.
SimReply reboot(CameraState& state, const CommandRequest& request) {
    if (state.upgradeOperation.running(request.now)) return envelopeReply(kRejectWhileUpdating);
    return envelopeReply(kOk);
}

}  // namespace

void addOperationCommands(CommandTable& table) {
    table["export_template"] = exportTemplate;
    table["export_template_status"] = exportTemplateStatus;
    table["import_template"] = importTemplate;
    table["import_template_status"] = operationStatus(&CameraState::importOperation);
    table["offline_upgrade"] = offlineUpgrade;
    table["offline_upgrade_status"] = operationStatus(&CameraState::upgradeOperation);
    table["reset_device"] = resetDevice;
    table["reboot"] = reboot;
}

}  // namespace quorbal::CameraSim
