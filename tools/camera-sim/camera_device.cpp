/*
 * Runs the simulated camera's commands and file downloads against one shared state. A command is
 * first checked against the catalogue and the handler table, then run under the mutex, which also
 * guards the run counts and downloads. Operations are settled before the state is used, so each
 * request sees those that are due as finished. Exceptions from a handler become reply codes and do
 * not reach the caller.
 */
#include "camera_device.h"

#include "camera_codes.h"
#include "camera_state.h"
#include "command_catalogue.h"
#include "json_body.h"
#include "multipart_body.h"

namespace quorbal::CameraSim {

CameraDevice::CameraDevice(const SimOptions& options) : state_(std::make_unique<CameraState>(options)) {
    addItemCommands(table_);
    addSettingCommands(table_);
    addOperationCommands(table_);
}

CameraDevice::~CameraDevice() = default;

SimReply CameraDevice::command(const std::string& method, const std::string& name, const std::string& contentType,
                               const std::string& body) {
    const CommandSpec* known = findCommand(name);
    const auto handler = table_.find(name);
    // A command needs both a catalogue entry and a handler; lacking either, it is answered as
    // unknown.
    if (known == nullptr || handler == table_.end()) return envelopeReply(kUnknownCommand);
    if (method != known->method) {
        SimReply reply = envelopeReply(kUnknownCommand);
        reply.status = 405;
        return reply;
    }
    const CommandRequest request{contentType, body, CameraOperation::Clock::now()};
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the handler runs, so failed commands count too, but unknown names and wrong
    // methods do not.
    ++commands_run_[name];
    try {
        state_->settleOperations(request.now);
        SimReply reply = handler->second(*state_, request);
        state_->settleOperations(request.now);  // an operation run with no step time is over at once
        return reply;
    } catch (const BodyError&) {
        return envelopeReply(kJsonParsingFailed);
    } catch (const MultipartError&) {
        return envelopeReply(kUnknownMistake);
    } catch (const std::exception&) {
        return envelopeReply(kUnknownMistake);
    }
}

SimReply CameraDevice::download(const std::string& fileName) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_->settleOperations(CameraOperation::Clock::now());
    const auto file = state_->files.find(fileName);
    if (file == state_->files.end()) return httpReply(404);
    return SimReply{200, "application/octet-stream", file->second};
}

std::size_t CameraDevice::commandsRun(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A lookup with find does not add an entry for a command that never ran, as operator[] would.
    const auto found = commands_run_.find(name);
    return found == commands_run_.end() ? 0 : found->second;
}

}  // namespace quorbal::CameraSim
