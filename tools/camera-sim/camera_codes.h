#pragma once

#include <string>

namespace quorbal::CameraSim {

// The camera's reply codes that the simulator uses.
constexpr int kOk = 0;
constexpr int kCameraLost = -6103;
constexpr int kUnknownCommand = -6117;
constexpr int kAlreadyLatest = -6131;
constexpr int kRejectWhileUpdating = -6134;
constexpr int kJsonParsingFailed = -6200;
constexpr int kFileDoesNotExist = -6202;
constexpr int kUnknownMistake = -6210;
constexpr int kParameterError = -6213;

// The camera's message for a code ("success" for 0); codes it does not know read "Unrecognized CameraError".
std::string codeText(int code);

}  // namespace quorbal::CameraSim
