#pragma once

#include <functional>
#include <map>
#include <string>

#include "camera_operation.h"
#include "camera_state.h"
#include "sim_reply.h"

namespace quorbal::CameraSim {

struct CommandRequest {
    std::string contentType;
    std::string body;
    CameraOperation::Clock::time_point now;
};

// A command runs under the device's lock; it may throw BodyError (-6200) or MultipartError (-6210).
using CommandHandler = std::function<SimReply(CameraState&, const CommandRequest&)>;
using CommandTable = std::map<std::string, CommandHandler>;

void addItemCommands(CommandTable& table);       // items, templates, recognition, picture
void addSettingCommands(CommandTable& table);    // sync, limits, time, calibration, info, learn mode
void addOperationCommands(CommandTable& table);  // export, import, upgrade, reset, reboot

}  // namespace quorbal::CameraSim
